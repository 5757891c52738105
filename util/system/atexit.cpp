#include "util/system/atexit.h"

#include <cstdlib>
#include <deque>
#include <new>
#include <queue>
#include <vector>

#include "util/system/spinlock.h"

namespace {
    struct TEntry {
        TAtExitFunc Func;
        void* Ctx;
        ui64 Priority;
        ui64 Sequence;
    };

    // Highest priority first; among equal priorities the latest registration.
    struct TRunsLater {
        bool operator()(const TEntry* a, const TEntry* b) const noexcept {
            if (a->Priority != b->Priority) {
                return a->Priority < b->Priority;
            }
            return a->Sequence < b->Sequence;
        }
    };

    // Built once and never destroyed: a registration may still hold it when
    // a run ends, so a run only empties it. Armed tells whether RunAll is on
    // the C library's at-exit list for the entries it holds.
    struct TRegistry {
        TSpinLock Lock;
        std::deque<TEntry> Entries;  // a deque keeps entry addresses stable
        std::priority_queue<TEntry*, std::vector<TEntry*>, TRunsLater> Heap;
        bool Armed = false;
    };

    alignas(TRegistry) unsigned char RegistryStorage[sizeof(TRegistry)];
    std::atomic<TRegistry*> Registry{nullptr};
    TSpinLock CreationLock;

    TRegistry* GetOrCreateRegistry() {
        TRegistry* registry = Registry.load(std::memory_order_acquire);
        if (registry) {
            return registry;
        }
        TSpinLockGuard guard(CreationLock);
        registry = Registry.load(std::memory_order_acquire);
        if (!registry) {
            registry = new (RegistryStorage) TRegistry();
            Registry.store(registry, std::memory_order_release);
        }
        return registry;
    }
}  // namespace

void RegisterAtExit(TAtExitFunc func, void* ctx, ui64 priority) {
    TRegistry* registry = GetOrCreateRegistry();
    TSpinLockGuard guard(registry->Lock);
    // The first entry after a run (or ever) puts the run on the at-exit list.
    if (!registry->Armed) {
        registry->Armed = std::atexit(&TAtExitRegistry::RunAll) == 0;
    }
    const ui64 sequence = registry->Entries.size();
    registry->Entries.push_back(TEntry{func, ctx, priority, sequence});
    try {
        registry->Heap.push(&registry->Entries.back());
    } catch (...) {
        registry->Entries.pop_back();
        throw;
    }
}

void TAtExitRegistry::RunAll() noexcept {
    TRegistry* registry = Registry.load(std::memory_order_acquire);
    if (!registry) {
        return;
    }
    registry->Lock.Acquire();
    while (!registry->Heap.empty()) {
        const TEntry entry = *registry->Heap.top();
        registry->Heap.pop();
        // The lock is never held while a destroyer runs: it may register more.
        registry->Lock.Release();
        try {
            entry.Func(entry.Ctx);
        } catch (...) {
        }
        registry->Lock.Acquire();
    }
    // Emptied under the lock, so a registration that comes now starts afresh:
    // its entry is numbered from 0 and the run goes on the at-exit list again.
    registry->Entries.clear();
    registry->Entries.shrink_to_fit();
    registry->Armed = false;
    registry->Lock.Release();
}
