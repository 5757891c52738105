#pragma once

// Memory for the small operations that posts make, recycled per posting
// thread. A post takes a block from its own thread's free list without any
// atomic operation; whoever deletes the operation (the loop, usually) hands
// the block back to that thread with one compare-and-swap (one per run of
// blocks under a TReleaseBatch), and the owner takes everything handed back
// with one exchange when its list runs dry. A steady stream of posts so costs
// no heap allocation, and the poster and the loop share no allocator lock.
//
//   void* block = NAsio::NOperationCache::Allocate(sizeof(TFuncOperation));
//   ...
//   NAsio::NOperationCache::Release(block);  // any thread
//
// A thread makes at most MaxCachedBlocks blocks, in slabs that are freed
// once the thread has ended and every block is back; beyond them, and for
// sizes over BlockSize, blocks come from the heap and go back to it.

#include <cstddef>

namespace NAsio::NOperationCache {
    inline constexpr size_t BlockSize = 128;
    struct TBlockHeader;
    struct TCache;

    inline constexpr size_t MaxCachedBlocks = 1024;

    // At least `size` bytes aligned for any scalar type; throws std::bad_alloc.
    void* Allocate(size_t size);
    // Takes back a block of Allocate; any thread, also after the allocating
    // thread has ended.
    void Release(void* block) noexcept;

    // While one lives, the thread's releases for another thread's cache are
    // gathered and handed back together (one compare-and-swap per run of
    // blocks of one owner); its end hands back the rest. The loop holds one
    // while it performs a batch of operations.
    class TReleaseBatch {
    public:
        TReleaseBatch() noexcept;
        TReleaseBatch(const TReleaseBatch&) = delete;
        TReleaseBatch& operator=(const TReleaseBatch&) = delete;
        ~TReleaseBatch();

    private:
        friend void Release(void* block) noexcept;

        void Add(TBlockHeader* block) noexcept;
        void Flush() noexcept;

        static constexpr size_t MaxRun = 64;

        TReleaseBatch* const Outer_;
        // A run of blocks of one cache, newest first.
        TCache* Cache_ = nullptr;
        TBlockHeader* First_ = nullptr;
        TBlockHeader* Last_ = nullptr;
        size_t Count_ = 0;
    };
}  // namespace NAsio::NOperationCache
