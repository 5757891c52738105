/*
 * Tests TTempBuf's reuse of pooled blocks on one thread, the 64 KiB size boundary, overflowing
 * appends, release on a foreign thread, shared copies, and use after the process's at-exit
 * teardown.
 */
#include "util/memory/tempbuf.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/generic/exception.h"
#include "util/system/atexit.h"

TEST(TTempBufTest, ReleasedBlockIsReusedOnTheSameThread) {
    const char* first = nullptr;
    {
        TTempBuf buf(100);
        first = buf.Data();
        EXPECT_EQ(buf.Capacity(), TTempBuf::PooledSize);
        EXPECT_EQ(buf.Filled(), 0u);
    }
    TTempBuf again(100);
    // The free list is last in first out, so the block just released comes back.
    EXPECT_EQ(again.Data(), first);
    TTempBuf atTheSameTime(100);
    EXPECT_NE(atTheSameTime.Data(), again.Data());
}

TEST(TTempBufTest, SizesAboveThePoolGetBlocksOfTheirOwn) {
    TTempBuf pooled(65536);
    EXPECT_EQ(pooled.Capacity(), 65536u);
    // One byte above the pooled size gets its own block of exactly that capacity.
    TTempBuf own(65537);
    EXPECT_EQ(own.Capacity(), 65537u);
    own.Append(std::string(65537, 'z').data(), 65537);
    EXPECT_EQ(own.Left(), 0u);
}

TEST(TTempBufTest, AppendBeyondTheRoomThrowsAndCopiesNothing) {
    TTempBuf buf(10);
    // Filling uses Capacity, 64 KiB, not the 10 bytes asked for, since small requests get a whole
    // pooled block.
    const std::string fill(buf.Capacity(), 'a');
    buf.Append(fill.data(), fill.size());
    EXPECT_EQ(buf.Left(), 0u);
    try {
        buf.Append("b", 1);
        FAIL() << "no exception";
    } catch (const kexception& e) {
        EXPECT_STREQ(e.what(), "util/memory/tempbuf:265: temp buf exhausted(0, 1)");
    }
    EXPECT_EQ(buf.Filled(), buf.Capacity());
}

TEST(TTempBufTest, BlockReleasedOnAnotherThreadIsNotPooledThere) {
    TTempBuf* foreign = nullptr;
    std::thread maker([&foreign] { foreign = new TTempBuf(100); });
    maker.join();

    std::thread releaser([foreign] {
        const char* own = nullptr;
        {
            TTempBuf mine(100);
            own = mine.Data();
        }
        // The block's owner is the maker thread's manager, so this thread deletes it instead of
        // pushing it, and the next request still gets the block released just before.
        delete foreign;
        TTempBuf next(100);
        EXPECT_EQ(next.Data(), own);
    });
    releaser.join();
}

TEST(TTempBufTest, CopiesShareTheBlock) {
    TTempBuf buf(1);
    buf.Append("ab", 2);
    TTempBuf copy = buf;
    EXPECT_EQ(copy.Data(), buf.Data());
    EXPECT_EQ(copy.Filled(), 2u);
}

namespace {
    // Runs the process's at-exit teardown, then keeps using buffers and exceptions.
    void UseBuffersAfterTeardown() {
        { TTempBuf warm(100); }
        // The warm buffer above made this thread's holder, so the loop below runs after it is
        // gone, where blocks are made and freed without pooling.
        TAtExitRegistry::RunAll();
        for (int i = 0; i < 3; ++i) {
            TTempBuf buf(100);
            buf.Append("x", 1);
            try {
                throw TThrowLocation{"t", 1} + kexception() << "late";
            } catch (const kexception& e) {
                fprintf(stderr, "%s\n", e.what());
            }
        }
        fprintf(stderr, "still alive\n");
        fflush(stderr);
        // Leaves without running teardown again, so the death test sees exit code 0.
        _exit(0);
    }
}  // namespace

TEST(TTempBufDeathTest, BuffersAndExceptionsStillWorkAfterTheHolderIsGone) {
    EXPECT_EXIT(UseBuffersAfterTeardown(), ::testing::ExitedWithCode(0),
                "t:1: late\nt:1: late\nt:1: late\nstill alive");
}
