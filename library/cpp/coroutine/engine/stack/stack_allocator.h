#pragma once

// Stacks of the coroutines. An executor owns one allocator, chosen by the
// guard kind and by whether a pool is used:
//   - the simple allocator makes one aligned heap block per stack and frees it
//     at once;
//   - the pool allocator carves stacks of one size out of large chunks, keeps
//     returned stacks for reuse without any system call, and gives the memory
//     of every n-th returned stack back to the system.
// Guards catch a stack that grew past its bottom ("overflow") or whose top was
// overwritten ("override"): the canary guard compares a 64-byte text when the
// coroutine exits, the page guard protects pages so that the access faults.

#include <optional>

#include "util/generic/ptr.h"
#include "util/system/types.h"

enum class EStackGuard : i32 {
    Canary = 0,
    Page = 1,
};

struct TStackPoolSettings {
    ui64 KeepPages = 0;       // resident pages kept when a stack of 28672 bytes or more is released
    ui64 SmallKeepPages = 0;  // the same for smaller stacks
    ui64 ReleaseEvery = 0;    // every n-th stack returned on a thread is released; 0 counts as 1
    ui64 ChunkStacks = 0;     // stacks carved from one memory chunk; 0 counts as 1
};

namespace NCoro::NStack {
    inline constexpr size_t PageSize = 4096;
    inline constexpr size_t CanarySize = 64;
    // Exactly 64 bytes, no terminator.
    extern const char CanaryText[CanarySize];

    // A stack as handed out: the stack area starts at Aligned and is Size bytes
    // long (both multiples of 4096); the stack grows down from its end. All
    // zero means no stack.
    struct TStackBlock {
        char* Raw = nullptr;
        char* Aligned = nullptr;
        size_t Size = 0;
    };

    struct TWorkspace {
        char* Data = nullptr;
        size_t Size = 0;
    };

    struct TAllocatorStats {
        ui64 ReleasedStacks = 0;  // free stacks whose memory was given back
        ui64 FullStacks = 0;      // free stacks kept whole
        ui64 CarvedStacks = 0;    // stacks carved so far
    };

    class IAllocator {
    public:
        virtual ~IAllocator() = default;

        // Pool counters; zero for the simple allocators.
        virtual TAllocatorStats Stats() const = 0;
        // The area a coroutine may use.
        virtual TWorkspace Workspace(char* aligned, size_t size) const noexcept = 0;
        // False when the stack grew past its bottom.
        virtual bool CheckOverflow(const char* aligned) const noexcept = 0;
        // False when the top of the stack area was overwritten.
        virtual bool CheckOverride(const char* aligned, size_t size) const noexcept = 0;
        // `size` is a multiple of 4096. Failures are fatal, except a failing
        // page protection, which throws.
        virtual TStackBlock DoAllocStack(size_t size, const char* name) = 0;
        // Takes the stack back and empties the block.
        virtual void DoFreeStack(TStackBlock& stack) noexcept = 0;
    };

    // Pool settings that keep every page of a returned stack of `stackSize`
    // bytes resident: a stack taken again touches no fresh page.
    constexpr TStackPoolSettings ResidentPool(size_t stackSize) noexcept {
        return TStackPoolSettings{stackSize / PageSize, stackSize / PageSize, 1024, 16};
    }

    // A pool allocator when settings are given, else a simple one.
    THolder<IAllocator> MakeAllocator(std::optional<TStackPoolSettings> poolSettings, EStackGuard guard);
}  // namespace NCoro::NStack
