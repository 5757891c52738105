/*
 * Tests TMemoryPool with an allocator that records each chunk length asked for and released: chunk
 * sizing with and without power-of-two rounding, growth of the block size, alignment, the counters
 * of earlier chunks, Clear, the destructor and a failing chunk allocation.
 */
#include "util/memory/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {
    // Records every block handed out and given back.
    class TCountingAllocator: public IAllocator {
    public:
        TBlock Allocate(size_t len) override {
            Asked.push_back(len);
            return Inner_.Allocate(len);
        }
        void Release(const TBlock& block) noexcept override {
            Released.push_back(block.Len);
            Inner_.Release(block);
        }

        std::vector<size_t> Asked;
        std::vector<size_t> Released;

    private:
        TDefaultAllocator Inner_;
    };

    constexpr size_t Header = sizeof(TMemoryPool::TChunk);
}  // namespace

TEST(TMemoryPoolTest, FirstChunkIsRoundedUpAndTheNextOneDoubles) {
    TCountingAllocator alloc;
    TMemoryPool pool(48, nullptr, &alloc, true);
    void* first = pool.Allocate(24, 8);
    ASSERT_EQ(alloc.Asked, std::vector<size_t>{128});  // 48 + 32-byte header, rounded up
    // Growth is applied when a chunk is made, so the next block size is already 96.
    EXPECT_EQ(pool.BlockSize(), 96u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 8, 0u);
    // The room is the rounded 128 less the header and the 24-byte piece, so the bytes gained by
    // rounding up from 80 are usable payload.
    EXPECT_EQ(pool.Available(), 128 - Header - 24);

    // Pieces are bumped out of the same chunk until it is used up.
    void* second = pool.Allocate(5, 8);
    EXPECT_EQ(static_cast<char*>(second), static_cast<char*>(first) + 24);
    EXPECT_EQ(alloc.Asked.size(), 1u);
    pool.Allocate(100, 8);  // 104 bytes do not fit into the 64 left
    ASSERT_EQ(alloc.Asked.size(), 2u);
    EXPECT_EQ(alloc.Asked[1], 256u);  // max(104 + 7, 96) + header, rounded up
    EXPECT_EQ(pool.BlockSize(), 222u);
    // The first chunk counts its header plus 32 bytes of pieces, the 5-byte one taking 8, and the
    // 64 bytes it never handed out count as wasted.
    EXPECT_EQ(pool.AllocatedBefore(), Header + 32);
    EXPECT_EQ(pool.WastedBefore(), 128 - Header - 32);
}

TEST(TMemoryPoolTest, AnOversizedPieceGetsAChunkOfItsOwnSize) {
    TCountingAllocator alloc;
    TMemoryPool pool(64, nullptr, &alloc);
    pool.Allocate(1000, 8);
    ASSERT_EQ(alloc.Asked.size(), 1u);
    EXPECT_EQ(alloc.Asked[0], 1000 + 8 - 1 + Header);
    // Without rounding, the piece and its alignment slack of 7 set the payload, and growth doubles
    // that instead of the initial 64.
    EXPECT_EQ(pool.BlockSize(), 2 * (1000 + 8 - 1));
}

TEST(TMemoryPoolTest, AlignmentIsHonouredInsideAChunk) {
    TMemoryPool pool(4096);
    for (size_t align : {8, 16, 64, 256}) {
        // The 8-byte piece moves the cursor first, so each larger alignment has to be reached by
        // padding inside the chunk.
        pool.Allocate(8, 8);
        void* ptr = pool.Allocate(40, align);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ptr) % align, 0u) << align;
    }
}

TEST(TMemoryPoolTest, ClearGivesEveryChunkBackWhole) {
    TCountingAllocator alloc;
    {
        TMemoryPool pool(48, nullptr, &alloc, true);
        pool.Clear();
        // A pool that has allocated nothing has no chunk to give back.
        EXPECT_TRUE(alloc.Released.empty());

        for (int i = 0; i < 20; ++i) {
            pool.Allocate(40, 8);
        }
        const size_t chunks = alloc.Asked.size();
        EXPECT_GT(chunks, 2u);
        pool.Clear();
        EXPECT_EQ(alloc.Released.size(), chunks);
        std::vector<size_t> asked = alloc.Asked;
        std::vector<size_t> released(alloc.Released.rbegin(), alloc.Released.rend());
        // Chunks go back newest first, each with the length it was asked with.
        EXPECT_EQ(released, asked);
        EXPECT_EQ(pool.AllocatedBefore(), 0u);
        EXPECT_EQ(pool.WastedBefore(), 0u);
        EXPECT_EQ(pool.BlockSize(), 48u);

        pool.Allocate(24, 8);
        // Sizing restarts from the initial 48, so the first chunk is 128 again.
        EXPECT_EQ(alloc.Asked.back(), 128u);
    }
    // The destructor clears too.
    EXPECT_EQ(alloc.Released.size(), alloc.Asked.size());
}

TEST(TMemoryPoolTest, AFailedChunkLeavesThePoolAsItWas) {
    class TFailing: public TCountingAllocator {
    public:
        TBlock Allocate(size_t len) override {
            if (Fail) {
                throw std::bad_alloc();
            }
            return TCountingAllocator::Allocate(len);
        }
        bool Fail = false;
    } alloc;
    TMemoryPool pool(64, nullptr, &alloc);
    pool.Allocate(60, 8);
    const size_t available = pool.Available();
    alloc.Fail = true;
    EXPECT_THROW(pool.Allocate(1000, 8), std::bad_alloc);
    // The failed chunk leaves the current chunk's room, the growth and the counters as they were.
    EXPECT_EQ(pool.Available(), available);
    EXPECT_EQ(pool.BlockSize(), 142u);  // twice the first chunk's 64 + 7
    EXPECT_EQ(pool.AllocatedBefore(), 0u);
}
