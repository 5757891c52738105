#pragma once

// The process-wide at-exit registry: destroyers run once at process exit or
// module unload, highest priority first and, within one priority, the most
// recently registered first.
//
//   RegisterAtExit(&DestroyCache, cache, 65536);

#include "util/system/types.h"

using TAtExitFunc = void (*)(void* ctx);

// Records one destroyer. Callable from any thread at any time, also while the
// registry runs: an entry with a higher priority than all that remain runs next.
// Throws std::bad_alloc when the entry cannot be recorded.
void RegisterAtExit(TAtExitFunc func, void* ctx, ui64 priority);

class TAtExitRegistry {
public:
    // Runs and empties the registry; exceptions of the destroyers are swallowed.
    // A registration after the run builds a new registry.
    static void RunAll() noexcept;
};
