/*
 * Hands out coroutine stacks guarded at both ends, either one heap block per stack or from
 * per-size pools carved out of large chunks. The guard policy is a template argument using either
 * canaries or protected pages: ProtectBottom guards the page below a stack area, ProtectStack
 * guards the area's top, and the Check methods test canaries on reuse. TGuardedAllocator turns the
 * policy into the IAllocator checks and the usable workspace. TSimpleAllocator allocates and frees
 * a block per stack, while TPoolAllocator keeps one TStackPool per exact size; the pool reuses
 * returned stacks and periodically gives their lower pages back to the system. MakeAllocator picks
 * one of the four combinations.
 */
#include "library/cpp/coroutine/engine/stack/stack_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "util/generic/exception.h"
#include "util/generic/vector.h"
#include "util/system/fatal.h"
#include "util/system/protect.h"

namespace NCoro::NStack {
    // Copied below and at the top of stack areas under the canary guard. Any byte found changed
    // there means something wrote past a stack's end.
    const char CanaryText[CanarySize] = {
        '[', 'T', 'h', 'i', 's', 'I', 's', 'A', 'C', 'a', 'n', 'a', 'r', 'y', 'C', 'o',
        'r', 'o', 'u', 't', 'i', 'n', 'e', 'S', 't', 'a', 'c', 'k', 'G', 'u', 'a', 'r',
        'd', 'I', 'f', 'Y', 'o', 'u', 'R', 'e', 'a', 'd', 'T', 'h', 'i', 's', 'T', 'h',
        'e', 'S', 't', 'a', 'c', 'k', 'I', 's', 'S', 't', 'i', 'l', 'l', 'O', 'K', ']',
    };

    namespace {
        constexpr TStringBuf GuardsFile = "library/cpp/coroutine/engine/stack/stack_guards";
        constexpr TStringBuf AllocatorFile = "library/cpp/coroutine/engine/stack/stack_allocator";

        void ProtectPage(char* page, bool accessible) {
            ProtectMemoryPage(page, accessible ? PM_READ | PM_WRITE : PM_NONE);
        }

        // The lower canary is the last 64 bytes of the page below the stack
        // area, the upper one the last 64 bytes of the area.
        struct TCanaryGuard {
            // The top canary lies inside the stack area, so the workspace stops CanarySize bytes
            // short of the area's end.
            static constexpr size_t ReservedTop = CanarySize;

            // Tests the bytes just below `aligned`. These are the canary written by ProtectBottom,
            // or, for a pooled stack carved right after another, that neighbour's top canary.
            static bool CheckOverflow(const char* aligned) noexcept {
                return std::memcmp(aligned - CanarySize, CanaryText, CanarySize) == 0;
            }

            static bool CheckOverride(const char* aligned, size_t size) noexcept {
                return std::memcmp(aligned + size - CanarySize, CanaryText, CanarySize) == 0;
            }

            // The page below the stack area (the chunk's first page).
            static void ProtectBottom(char* page) { std::memcpy(page + PageSize - CanarySize, CanaryText, CanarySize); }
            // A canary protects no memory, so nothing needs undoing before the block is freed.
            static void UnprotectBottom(char*) {}

            // A new stack: the canary below it must be intact, then its top one is written.
            static void ProtectStack(char* aligned, size_t size) {
                // In a pool chunk the canary below a new stack is the top canary of the stack
                // carved before it, so a damaged one means that neighbour overran its top.
                if (!CheckOverflow(aligned)) {
                    FailAndAbort(GuardsFile, 45, "Protect", "CheckOverflow(stack)", " Previous stack was corrupted");
                }
                std::memcpy(aligned + size - CanarySize, CanaryText, CanarySize);
            }
            static void UnprotectStack(char*, size_t) {}
        };

        // One protected page below the stack area and the area's top page.
        struct TPageGuard {
            // The whole protected top page is kept out of the workspace; for example, a 16-page
            // stack leaves a 15-page workspace.
            static constexpr size_t ReservedTop = PageSize;

            // A protected page faults on access instead of being compared, so these checks always
            // pass.
            static bool CheckOverflow(const char*) noexcept { return true; }
            static bool CheckOverride(const char*, size_t) noexcept { return true; }

            static void ProtectBottom(char* page) { ProtectPage(page, false); }
            static void UnprotectBottom(char* page) { ProtectPage(page, true); }
            // Makes the area's top page inaccessible. In a pool chunk that page also serves as the
            // guard below the next stack.
            static void ProtectStack(char* aligned, size_t size) { ProtectPage(aligned + size - PageSize, false); }
            static void UnprotectStack(char* aligned, size_t size) { ProtectPage(aligned + size - PageSize, true); }
        };

        template <class TGuard>
        class TGuardedAllocator: public IAllocator {
        public:
            TWorkspace Workspace(char* aligned, size_t size) const noexcept override {
                // The usable part starts at `aligned` and ends where the top guard begins.
                return TWorkspace{aligned, size - TGuard::ReservedTop};
            }
            bool CheckOverflow(const char* aligned) const noexcept override { return TGuard::CheckOverflow(aligned); }
            bool CheckOverride(const char* aligned, size_t size) const noexcept override {
                return TGuard::CheckOverride(aligned, size);
            }
        };

        template <class TGuard>
        class TSimpleAllocator final: public TGuardedAllocator<TGuard> {
        public:
            // Keeps no stacks, so every counter stays zero.
            TAllocatorStats Stats() const override { return {}; }

            TStackBlock DoAllocStack(size_t size, const char*) override {
                const size_t alignedSize = size & ~(PageSize - 1);
                void* raw = nullptr;
                // Asks for one page more than the area, page-aligned, so the first page can carry
                // the bottom guard and Aligned sits exactly one page above Raw. An allocation
                // failure aborts rather than throws.
                if (posix_memalign(&raw, PageSize, alignedSize + PageSize) != 0 || !raw) {
                    FailAndAbort(AllocatorFile, 120, "DoAllocStack",
                                 "GetAlignedMemory((alignedSize + Guard_.GetPageAlignedSize()) / PageSize, rawPtr, "
                                 "alignedPtr)",
                                 " ");
                }
                TStackBlock block{static_cast<char*>(raw), static_cast<char*>(raw) + PageSize, size};
                // Page protection can throw. In that case the bottom page is unprotected, as a
                // best effort, before the memory goes back to the heap, and the error is rethrown.
                try {
                    TGuard::ProtectBottom(block.Raw);
                    TGuard::ProtectStack(block.Aligned, block.Size);
                } catch (...) {
                    try {
                        TGuard::UnprotectBottom(block.Raw);
                    } catch (...) {
                    }
                    free(raw);
                    throw;
                }
                return block;
            }

            void DoFreeStack(TStackBlock& stack) noexcept override {
                try {
                    // The bottom guard page starts one page below Aligned, which is Raw for blocks
                    // made here.
                    TGuard::UnprotectBottom(stack.Aligned - PageSize);
                    TGuard::UnprotectStack(stack.Aligned, stack.Size);
                } catch (...) {
                    // The memory cannot go back to the heap while a page of it is protected.
                    stack = TStackBlock();
                    return;
                }
                free(stack.Raw);
                stack = TStackBlock();
            }
        };

        // Released stacks give back their lowest pages and keep `kept` pages at the top.
        void ReleaseRss(char* aligned, size_t pages, size_t kept) noexcept {
            // madvise needs a page-aligned start, so a misaligned pointer aborts.
            if (reinterpret_cast<uintptr_t>(aligned) & (PageSize - 1)) {
                FailAndAbort("library/cpp/coroutine/engine/stack/stack_utils", 38, "ReleaseRss",
                             "!((size_t)alignedPtr & PageSizeMask)", " Not aligned pointer to release RSS memory");
            }
            // Nothing is given back when every page is kept.
            if (kept == pages) {
                return;
            }
            // For example, 8 pages with 2 kept drops the lowest 6. The pool always keeps at least
            // one page when the stack spans a page, so the top guard survives. EAGAIN and ENOMEM
            // are tolerated; other errors abort.
            if (madvise(aligned, (pages - kept) * PageSize, MADV_DONTNEED) == -1 && errno != EAGAIN &&
                errno != ENOMEM) {
                FailAndAbort("library/cpp/coroutine/engine/stack/stack_utils", 43, "ReleaseRss",
                             "errno == EAGAIN || errno == ENOMEM", " Failed to release memory");
            }
        }

        // Counts the stacks returned on this thread, over all pools.
        thread_local ui64 ReturnedOnThread = 0;

        template <class TGuard>
        class TStackPool {
        public:
            // A chunk holds ChunkStacks stacks (at least one) plus the bottom guard page. A
            // ReleaseEvery of 0 is treated as 1, which releases every return.
            TStackPool(size_t stackSize, const TStackPoolSettings& settings)
                : StackSize_(stackSize)
                , ChunkSize_(stackSize * std::max<ui64>(settings.ChunkStacks, 1) + PageSize)
                , ReleaseRate_(std::max<ui64>(settings.ReleaseEvery, 1))
            {
                // Stacks under 0x7000 bytes use SmallKeepPages. The count is raised to at least 1
                // and capped at the stack's page count, so KeepPages 4 on a 2-page stack keeps 2.
                ui64 kept = stackSize < 0x7000 ? settings.SmallKeepPages : settings.KeepPages;
                kept = std::max<ui64>(kept, 1);
                KeptPages_ = std::min<ui64>(kept, stackSize / PageSize);
                // The first chunk is made up front, so Chunks_ is never empty when GetStack reads
                // Chunks_.back().
                AllocNewMemoryChunk();
            }

            ~TStackPool() {
                for (char* chunk : Chunks_) {
                    // Under the page guard, the bottom page and every slot's top page, carved or
                    // not, are made accessible before free. A chunk that cannot be unprotected
                    // stays allocated. Canary chunks are freed directly.
                    if constexpr (std::is_same_v<TGuard, TPageGuard>) {
                        try {
                            TGuard::UnprotectBottom(chunk);
                            for (char* slot = chunk + PageSize; slot + StackSize_ <= chunk + ChunkSize_;
                                 slot += StackSize_) {
                                TGuard::UnprotectStack(slot, StackSize_);
                            }
                        } catch (...) {
                            continue;  // cannot go back to the heap while protected
                        }
                    }
                    free(chunk);
                }
            }

            char* GetStack() {
                // Reuse comes first: stacks whose pages were kept (Full_) before released ones,
                // taking the newest from either deque.
                if (!Full_.empty() || !Released_.empty()) {
                    std::deque<char*>& from = Full_.empty() ? Released_ : Full_;
                    char* stack = from.back();
                    from.pop_back();
                    // Both guards of a reused stack must have survived its last use and its time
                    // in the pool.
                    if (!TGuard::CheckOverflow(stack)) {
                        FailAndAbort("library/cpp/coroutine/engine/stack/stack_storage", 55, "GetStack",
                                     "guard.CheckOverflow(newStack)", " corrupted stack in pool");
                    }
                    if (!TGuard::CheckOverride(stack, StackSize_)) {
                        FailAndAbort("library/cpp/coroutine/engine/stack/stack_storage", 56, "GetStack",
                                     "guard.CheckOverride(newStack, StackSize_)", " corrupted stack in pool");
                    }
                    return stack;
                }
                ++Carved_;
                // Carving a fresh stack: when the current chunk has no room left, a new chunk
                // starts and the old chunk's tail stays unused. With page-multiple sizes, a chunk
                // fits exactly ChunkStacks stacks above its bottom page.
                if (NextFree_ + StackSize_ > Chunks_.back() + ChunkSize_) {
                    AllocNewMemoryChunk();
                }
                char* stack = NextFree_;
                NextFree_ += StackSize_;
                // Writes the new stack's top guard; the canary guard first checks the guard below
                // it.
                TGuard::ProtectStack(stack, StackSize_);
                return stack;
            }

            void ReturnStack(char* aligned) {
                // The counter is per thread and shared by every pool. With ReleaseEvery 3, the
                // third, sixth and later returns on the thread are released, whichever pool they
                // land in; the others are kept whole in Full_.
                if (++ReturnedOnThread % ReleaseRate_ != 0) {
                    Full_.push_back(aligned);
                } else {
                    ReleaseRss(aligned, StackSize_ / PageSize, KeptPages_);
                    Released_.push_back(aligned);
                }
            }

            // Counts of pooled released stacks, pooled stacks with all pages kept, and stacks ever
            // carved from chunks.
            TAllocatorStats Stats() const { return TAllocatorStats{Released_.size(), Full_.size(), Carved_}; }

        private:
            void AllocNewMemoryChunk() {
                void* chunk = nullptr;
                // Failure to allocate aborts. If guarding the bottom page fails, the chunk is
                // freed and the error rethrown, leaving Chunks_ and NextFree_ unchanged.
                if (posix_memalign(&chunk, PageSize, ChunkSize_ & ~(PageSize - 1)) != 0 || !chunk) {
                    FailAndAbort("library/cpp/coroutine/engine/stack/stack_pool", 94, "AllocNewMemoryChunk", "res",
                                 " Failed to allocate memory for coro stack pool");
                }
                char* start = static_cast<char*>(chunk);
                try {
                    TGuard::ProtectBottom(start);
                    Chunks_.push_back(start);
                } catch (...) {
                    free(chunk);
                    throw;
                }
                // Stacks are carved upward from just above the bottom guard page.
                NextFree_ = start + PageSize;
            }

            size_t StackSize_;
            size_t ChunkSize_;
            ui64 ReleaseRate_;
            size_t KeptPages_ = 1;
            // Every chunk ever allocated, owned by the pool and freed only in its destructor.
            TVector<char*> Chunks_;
            char* NextFree_ = nullptr;
            // Returned stacks whose lower pages were given back by ReleaseRss.
            std::deque<char*> Released_;
            // Returned stacks with all their pages kept.
            std::deque<char*> Full_;
            ui64 Carved_ = 0;
        };

        template <class TGuard>
        class TPoolAllocator final: public TGuardedAllocator<TGuard> {
        public:
            explicit TPoolAllocator(const TStackPoolSettings& settings)
                : Settings_(settings)
            {
                // Guard and release arithmetic uses the compile-time PageSize, so a different
                // runtime page size aborts.
                if (sysconf(_SC_PAGESIZE) != static_cast<long>(PageSize)) {
                    FailAndAbort(AllocatorFile, 55, "TPoolAllocator", "sysconf(_SC_PAGESIZE) == PageSize", " ");
                }
            }

            TAllocatorStats Stats() const override {
                TAllocatorStats sum;
                for (const auto& [size, pool] : Pools_) {
                    const TAllocatorStats one = pool->Stats();
                    sum.ReleasedStacks += one.ReleasedStacks;
                    sum.FullStacks += one.FullStacks;
                    sum.CarvedStacks += one.CarvedStacks;
                }
                return sum;
            }

            // There is one pool per exact requested size, made on first use. A pooled stack has no
            // separate raw block, so Raw equals Aligned.
            TStackBlock DoAllocStack(size_t size, const char*) override {
                auto it = Pools_.find(size);
                if (it == Pools_.end()) {
                    it = Pools_.emplace(size, MakeHolder<TStackPool<TGuard>>(size, Settings_)).first;
                }
                char* stack = it->second->GetStack();
                return TStackBlock{stack, stack, size};
            }

            void DoFreeStack(TStackBlock& stack) noexcept override {
                // A size with no pool cannot belong to a stack from this allocator.
                auto it = Pools_.find(stack.Size);
                if (it == Pools_.end()) {
                    FailAndAbort(AllocatorFile, 76, "DoFreeStack", "pool != Pools_.end()",
                                 " Attempt to free stack from another allocator");
                }
                try {
                    it->second->ReturnStack(stack.Aligned);
                } catch (...) {
                    // Out of memory for the bookkeeping: the stack stays in its chunk unused.
                }
                stack = TStackBlock();
            }

        private:
            TStackPoolSettings Settings_;
            std::unordered_map<size_t, THolder<TStackPool<TGuard>>> Pools_;
        };
    }  // namespace

    // Present pool settings select pooling. The guard selects protected pages, and any other value
    // selects canaries.
    THolder<IAllocator> MakeAllocator(std::optional<TStackPoolSettings> poolSettings, EStackGuard guard) {
        if (poolSettings) {
            if (guard == EStackGuard::Page) {
                return MakeHolder<TPoolAllocator<TPageGuard>>(*poolSettings);
            }
            return MakeHolder<TPoolAllocator<TCanaryGuard>>(*poolSettings);
        }
        if (guard == EStackGuard::Page) {
            return MakeHolder<TSimpleAllocator<TPageGuard>>();
        }
        return MakeHolder<TSimpleAllocator<TCanaryGuard>>();
    }
}  // namespace NCoro::NStack
