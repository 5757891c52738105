#pragma once

// Page protection for guard pages (coroutine stacks).
//
//   ProtectMemoryPage(stackBottom, PM_NONE);   // touching it now faults
//   ProtectMemoryPage(stackBottom, PM_READ | PM_WRITE);

#include "util/generic/string.h"

// The values are those of PROT_READ and PROT_WRITE.
enum EProtectMemoryMode : int {
    PM_NONE = 0,
    PM_READ = 1,
    PM_WRITE = 2,
};

inline EProtectMemoryMode operator|(EProtectMemoryMode left, EProtectMemoryMode right) noexcept {
    return static_cast<EProtectMemoryMode>(static_cast<int>(left) | static_cast<int>(right));
}

// Sets the protection of the one 4096-byte page at `page` (page-aligned).
// Throws TSystemError "Memory protection failed for mode <mode>. " on failure.
void ProtectMemoryPage(void* page, EProtectMemoryMode mode);

// "PM_NONE" for 0, else the set bits joined by '|' ("PM_READ|PM_WRITE");
// the empty text for a mode that holds neither bit.
TString ProtectModeToText(EProtectMemoryMode mode);
