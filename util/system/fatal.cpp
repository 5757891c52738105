/*
 * Builds and writes the fatal failure record, then prints a backtrace and aborts. FailAndAbort
 * first takes a process-wide spin lock that it never releases on the way to abort, so a second
 * failing thread stops there. It then formats the printf-style message and hands it to
 * WriteFailureReportAndAbort. That function assembles the record in one string, writes it to
 * stderr with a single fwrite, and then calls PrintBackTrace and std::abort.
 * WriteFailureReportAndAbort takes no lock of its own.
 */
#include "util/system/fatal.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "util/generic/singleton.h"
#include "util/generic/string.h"
#include "util/system/backtrace.h"
#include "util/system/spinlock.h"

namespace {
    // Held for good once a failure has begun: a second failing thread waits here
    // until the process ends, so only one record is written.
    struct TFailureLock {
        TSpinLock Lock;
    };

    TSpinLock& FailureLockInstance() {
        return Singleton<TFailureLock>()->Lock;
    }

    void AppendZeroPadded(TString& out, long value, int width) {
        char buf[24];
        const int len = std::snprintf(buf, sizeof(buf), "%0*ld", width, value);
        out.append(buf, static_cast<size_t>(len));
    }

    // Local time to the microsecond with its zone: 2024-03-05T17:04:09.003071+0300.
    void AppendLocalTime(TString& out) {
        timeval now{};
        gettimeofday(&now, nullptr);
        const time_t seconds = now.tv_sec;
        tm local{};
        localtime_r(&seconds, &local);
        // tm counts years from 1900 and months from 0, hence the added 1900 and 1.
        AppendZeroPadded(out, local.tm_year + 1900L, 4);
        out.push_back('-');
        AppendZeroPadded(out, local.tm_mon + 1L, 2);
        out.push_back('-');
        AppendZeroPadded(out, local.tm_mday, 2);
        out.push_back('T');
        AppendZeroPadded(out, local.tm_hour, 2);
        out.push_back(':');
        AppendZeroPadded(out, local.tm_min, 2);
        out.push_back(':');
        AppendZeroPadded(out, local.tm_sec, 2);
        out.push_back('.');
        AppendZeroPadded(out, static_cast<long>(now.tv_usec), 6);
        // tm_gmtoff is in seconds east of UTC, and a zone less than a minute away prints as Z. At
        // +5:30 the offset is 19800, which is 330 minutes, printed "+0530". At three hours west it
        // is -10800, printed "-0300".
        const long offset = local.tm_gmtoff;
        if (offset > -60 && offset < 60) {
            out.push_back('Z');
            return;
        }
        const long minutes = (offset < 0 ? -offset : offset) / 60;
        out.push_back(offset < 0 ? '-' : '+');
        AppendZeroPadded(out, minutes / 60, 2);
        AppendZeroPadded(out, minutes % 60, 2);
    }

    // Formats without temporary buffers: a failure may come from the per-thread
    // machinery they stand on.
    TString FormatMessage(const char* format, va_list args) {
        char stackBuf[1024];
        va_list copy;
        // vsnprintf consumes the list it is given, so each attempt works on its own copy and the
        // caller's args stay usable for the second pass.
        va_copy(copy, args);
        const int len = std::vsnprintf(stackBuf, sizeof(stackBuf), format, copy);
        va_end(copy);
        // A format that vsnprintf rejects is returned as it stands, without formatting.
        if (len < 0) {
            return TString(format);
        }
        if (static_cast<size_t>(len) < sizeof(stackBuf)) {
            return TString(stackBuf, static_cast<size_t>(len));
        }
        // len does not count the terminator. The second call gets len + 1 so that the zero does
        // not take the place of the last character.
        TString result;
        result.resize(static_cast<size_t>(len));
        va_copy(copy, args);
        std::vsnprintf(result.Detach(), static_cast<size_t>(len) + 1, format, copy);
        va_end(copy);
        return result;
    }
}  // namespace

void FailAndAbort(TStringBuf file, int line, const char* function, const char* condition, const char* format,
                  ...) noexcept {
    TSpinLock& lock = FailureLockInstance();
    lock.Acquire();
    TString message;
    try {
        // K_VERIFY and K_FAIL glue " " in front of the caller's format, so a call with no format
        // still passes a string literal. Dropping that one space gives back the caller's own text.
        if (format && *format == ' ') {
            ++format;
        }
        va_list args;
        va_start(args, format);
        message = FormatMessage(format ? format : "", args);
        va_end(args);
    } catch (...) {
        lock.Release();
        std::abort();
    }
    WriteFailureReportAndAbort(line, function, condition, message.data(), message.size(), file);
}

void WriteFailureReportAndAbort(int line, const char* function, const char* condition, const char* message,
                                size_t messageLen, TStringBuf file) noexcept {
    try {
        TString record;
        record.reserve(256 + messageLen);
        // A null condition marks a K_FAIL failure and changes both the heading and the last line
        // of the record.
        record.append(condition ? "VERIFY failed (" : "FAIL (");
        AppendLocalTime(record);
        record.append("): ");
        record.append(message, messageLen);
        record.append("\n  ");
        record.append(file);
        record.push_back(':');
        AppendZeroPadded(record, line, 1);
        record.append("\n  ");
        record.append(function ? function : "(null)");
        if (condition) {
            record.append("(): requirement ");
            record.append(condition);
            record.append(" failed\n");
        } else {
            record.append("() failed\n");
        }
        // Write errors are ignored: the process is going down either way.
        (void)std::fwrite(record.data(), 1, record.size(), stderr);
        (void)std::fflush(stderr);
    } catch (...) {
    }
    // This runs even when building the record threw, so the backtrace is printed either way.
    PrintBackTrace();
    std::abort();
}
