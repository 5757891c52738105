#pragma once

// The bytes the process's allocator has handed out and not taken back, of
// every thread: what a test compares before and after to see what a piece of
// code holds.
//
//   const size_t before = HeapInUse();
//   ... feed the input ...
//   EXPECT_LT(HeapInUse(), before + (4u << 20));

#include <malloc.h>
#include <stddef.h>

#include "util/system/sanitizers.h"

#if defined(VESKLER_ADDRESS_SANITIZER) || defined(VESKLER_THREAD_SANITIZER)
// The sanitizers' allocator counts (g++ installs no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

inline size_t HeapInUse() {
#if defined(VESKLER_ADDRESS_SANITIZER) || defined(VESKLER_THREAD_SANITIZER)
    return __sanitizer_get_current_allocated_bytes();
#else
    // Blocks this large are always mapped, so they count whatever arena took them.
    const struct mallinfo2 info = mallinfo2();
    return info.hblkhd + info.uordblks;
#endif
}
