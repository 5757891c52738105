/*
 * Changes the protection of one memory page and names protection modes as text for error messages.
 * ProtectMemoryPage passes the mode straight to mprotect and, on failure, uses ProtectModeToText
 * to name the mode in the TSystemError it throws.
 */
#include "util/system/protect.h"

#include <sys/mman.h>

#include "util/generic/exception.h"

TString ProtectModeToText(EProtectMemoryMode mode) {
    if (mode == PM_NONE) {
        return "PM_NONE";
    }
    // Each set bit adds its name plus '|'. Example: 3 gives "PM_READ|PM_WRITE|", and the last '|'
    // is cut below. Other bits such as 4 add nothing.
    TString text;
    if (mode & PM_READ) {
        text += "PM_READ|";
    }
    if (mode & PM_WRITE) {
        text += "PM_WRITE|";
    }
    // Drop the last separator; a mode with neither bit stays empty.
    if (!text.empty()) {
        text.resize(text.size() - 1);
    }
    return text;
}

void ProtectMemoryPage(void* page, EProtectMemoryMode mode) {
    // The enum values are passed as mprotect's flags unchanged, and the length is always 4096
    // bytes.
    if (mprotect(page, 4096, mode) != 0) {
        throw TThrowLocation{"util/system/protect", 50} + TSystemError()
            << "Memory protection failed for mode " << ProtectModeToText(mode) << ". ";
    }
}
