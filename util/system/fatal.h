#pragma once

// Fatal failure reports: a broken internal requirement writes one record to
// standard error, then the thread's backtrace, and aborts.
//
//   K_VERIFY(fd >= 0, "must not quietly close bad descriptor: fd=%d", fd);
//
// The record reads:
//   VERIFY failed (2024-03-05T17:04:09.003071+0300): message
//     util/generic/singleton:60
//     UnlockRecursive(): requirement cond failed
// followed by the backtrace. Without a condition it starts "FAIL (" and its
// last line ends "() failed".

#include "util/generic/strbuf.h"
#include "util/system/src_location.h"

// Never returns. `condition` may be null. A format that begins with a space
// has that one space dropped.
[[noreturn]] void FailAndAbort(TStringBuf file, int line, const char* function, const char* condition,
                               const char* format, ...) noexcept __attribute__((format(printf, 5, 6)));

// Writes the record for an already formatted message and aborts.
[[noreturn]] void WriteFailureReportAndAbort(int line, const char* function, const char* condition, const char* message,
                                             size_t messageLen, TStringBuf file) noexcept;

#define K_VERIFY(condition, ...)                                                            \
    do {                                                                                    \
        if (__builtin_expect(!(condition), false)) {                                        \
            ::FailAndAbort(K_SOURCE_FILE, __LINE__, __func__, #condition, " " __VA_ARGS__); \
        }                                                                                   \
    } while (false)

#define K_FAIL(...) ::FailAndAbort(K_SOURCE_FILE, __LINE__, __func__, nullptr, " " __VA_ARGS__)
