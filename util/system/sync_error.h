#pragma once

// The system text of an error code returned by a POSIX synchronisation call.

#include <cstring>

inline const char* SyncErrorText(int code) noexcept {
    const char* text = std::strerror(code);
    return text ? text : "(null)";
}
