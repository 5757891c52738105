/*
 * Exercises the allocators only through MakeAllocator and the IAllocator interface, checking byte
 * offsets of stacks and canaries, workspace sizes, guard checks and the emptied block after a
 * free. The simple allocators are tested for layout and for writable reuse, the pool for carving
 * order, the release counter, reuse order and the clamp on kept pages. A last death test frees a
 * block whose size the pool never handed out.
 */
#include "library/cpp/coroutine/engine/stack/stack_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace NCoro::NStack;

namespace {
    // Compares the full 64 bytes at `at` with the canary text; the text has no terminator, so
    // memcmp is used rather than a string compare.
    bool IsCanary(const char* at) {
        return std::memcmp(at, CanaryText, CanarySize) == 0;
    }
}  // namespace

TEST(StackAllocator, SimpleCanaryLayout) {
    THolder<IAllocator> allocator = MakeAllocator(std::nullopt, EStackGuard::Canary);
    TStackBlock block = allocator->DoAllocStack(32768, "test");
    // The simple canary allocator puts one page in front of the stack area, so the lower canary is
    // the last 64 bytes of that page: 4096 - 64 = 4032 bytes past Raw.
    EXPECT_EQ(block.Aligned, block.Raw + 4096);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.Aligned) % PageSize, 0u);
    EXPECT_EQ(block.Size, 32768u);
    EXPECT_TRUE(IsCanary(block.Raw + 4032));
    // The upper canary fills the top 64 bytes of the area: 32768 - 64 = 32704, which is also why
    // the workspace below is 32704 bytes long.
    EXPECT_TRUE(IsCanary(block.Aligned + 32704));
    const TWorkspace ws = allocator->Workspace(block.Aligned, block.Size);
    EXPECT_EQ(ws.Data, block.Aligned);
    EXPECT_EQ(ws.Size, 32704u);
    EXPECT_TRUE(allocator->CheckOverflow(block.Aligned));
    EXPECT_TRUE(allocator->CheckOverride(block.Aligned, block.Size));
    // The byte just below Aligned is the last byte of the lower canary, so flipping it must fail
    // the overflow check; it is restored before the override check so that each check sees only
    // its own corruption.
    block.Aligned[-1] ^= 1;
    EXPECT_FALSE(allocator->CheckOverflow(block.Aligned));
    block.Aligned[-1] ^= 1;
    // The last byte of the area lies in the upper canary, the one CheckOverride compares.
    block.Aligned[block.Size - 1] ^= 1;
    EXPECT_FALSE(allocator->CheckOverride(block.Aligned, block.Size));
    allocator->DoFreeStack(block);
    EXPECT_EQ(block.Raw, nullptr);
    EXPECT_EQ(block.Aligned, nullptr);
    EXPECT_EQ(block.Size, 0u);
}

TEST(StackAllocator, SimplePageGuardWorkspaceAndRelease) {
    THolder<IAllocator> allocator = MakeAllocator(std::nullopt, EStackGuard::Page);
    for (int i = 0; i < 3; ++i) {
        // Freed memory goes back writable: the heap can reuse it.
        TStackBlock block = allocator->DoAllocStack(16384, "test");
        const TWorkspace ws = allocator->Workspace(block.Aligned, block.Size);
        // With page guards the workspace is one page shorter than the stack: 16384 - 4096 = 12288
        // bytes; filling all of it shows every byte of it is writable.
        EXPECT_EQ(ws.Size, 16384u - 4096u);
        std::memset(ws.Data, 0x5a, ws.Size);
        allocator->DoFreeStack(block);
    }
}

TEST(StackAllocator, PoolCarvesChunksAndReusesWholeStacksFirst) {
    // A fresh thread: the release counter is per thread.
    std::thread([] {
        TStackPoolSettings settings;
        // Two stacks per chunk, and every second stack returned on this thread is released.
        settings.ChunkStacks = 2;
        settings.ReleaseEvery = 2;
        THolder<IAllocator> allocator = MakeAllocator(settings, EStackGuard::Canary);
        TStackBlock a = allocator->DoAllocStack(8192, "a");
        TStackBlock b = allocator->DoAllocStack(8192, "b");
        EXPECT_EQ(b.Aligned, a.Aligned + 8192);  // back to back in one chunk
        // Pool stacks with canaries have no leading page: Raw and Aligned coincide.
        EXPECT_EQ(a.Raw, a.Aligned);
        // The lower canary of b is the upper canary of a.
        EXPECT_TRUE(IsCanary(b.Aligned - CanarySize));
        TStackBlock c = allocator->DoAllocStack(8192, "c");  // opens a second chunk
        EXPECT_NE(c.Aligned, b.Aligned + 8192);  // the first chunk holds two stacks
        // Three stacks carved: two from the first chunk, one from the second.
        EXPECT_EQ(allocator->Stats().CarvedStacks, 3u);

        char* first = a.Aligned;
        char* second = b.Aligned;
        // The per-thread return counter runs 1, 2: the first return is kept whole, the second
        // reaches ReleaseEvery = 2 and is released.
        allocator->DoFreeStack(a);  // 1st return: kept whole
        allocator->DoFreeStack(b);  // 2nd: memory released
        EXPECT_EQ(allocator->Stats().FullStacks, 1u);
        EXPECT_EQ(allocator->Stats().ReleasedStacks, 1u);
        // Reuse takes a whole stack before a released one, so `again` gets a's memory and
        // `released` gets b's.
        TStackBlock again = allocator->DoAllocStack(8192, "again");
        EXPECT_EQ(again.Aligned, first);
        TStackBlock released = allocator->DoAllocStack(8192, "released");
        EXPECT_EQ(released.Aligned, second);
        // Its top page with the upper canary stayed resident.
        EXPECT_TRUE(IsCanary(released.Aligned + 8192 - CanarySize));
        // Both requests were served from returned stacks; no new stack was carved.
        EXPECT_EQ(allocator->Stats().CarvedStacks, 3u);
        allocator->DoFreeStack(again);
        allocator->DoFreeStack(released);
        allocator->DoFreeStack(c);
    }).join();
}

TEST(StackAllocator, PoolWithPageGuardsAndMoreKeptPagesThanTheStackHas) {
    TStackPoolSettings settings;
    settings.ChunkStacks = 4;
    settings.ReleaseEvery = 1;  // every returned stack is released
    // 16384 bytes is below 28672, so SmallKeepPages applies, not KeepPages; 100 exceeds the 4
    // pages this stack has.
    settings.SmallKeepPages = 100;
    THolder<IAllocator> allocator = MakeAllocator(settings, EStackGuard::Page);
    TStackBlock block = allocator->DoAllocStack(16384, "p");
    const TWorkspace ws = allocator->Workspace(block.Aligned, block.Size);
    EXPECT_EQ(ws.Size, 16384u - 4096u);
    std::memset(ws.Data, 0x11, ws.Size);
    allocator->DoFreeStack(block);
    // Kept pages are lowered to the stack's own: nothing was given back.
    TStackBlock again = allocator->DoAllocStack(16384, "p");
    EXPECT_EQ(static_cast<unsigned char>(again.Aligned[0]), 0x11);
    allocator->DoFreeStack(again);
}

// A pool of 8192-byte stacks is given a block claiming 12288 bytes, a stack it never handed out;
// the free must abort with that message.
TEST(StackAllocatorDeathTest, FreeingAForeignStackIsFatal) {
    EXPECT_DEATH(
        {
            THolder<IAllocator> allocator = MakeAllocator(TStackPoolSettings{1, 1, 1, 2}, EStackGuard::Canary);
            TStackBlock block = allocator->DoAllocStack(8192, "x");
            block.Size = 12288;
            allocator->DoFreeStack(block);
        },
        "Attempt to free stack from another allocator");
}
