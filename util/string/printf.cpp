/*
 * Formats printf-style text into a TString by calling vsnprintf on a temporary buffer, growing it
 * until the whole text fits, and then appending the text to the cleared output. A variadic wrapper
 * turns a "..." list into a va_list for it, and CpuPackageIdPath uses that wrapper to build a
 * sysfs path for one processor.
 */
#include "util/string/printf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "util/generic/exception.h"
#include "util/memory/tempbuf.h"

void VsprintfInto(TString& out, const char* format, va_list args) {
    if (!out.empty()) {
        out.clear();
    }
    size_t request = 0;
    bool failedBefore = false;
    for (;;) {
        TTempBuf buf(request);
        va_list copy;
        // vsnprintf uses up the va_list it is given, so each attempt formats from a fresh copy;
        // that is what lets a retry work and leaves args usable for the caller.
        va_copy(copy, args);
        const int n = std::vsnprintf(buf.Data(), buf.Capacity(), format, copy);
        // errno is saved at once, before va_end or the next loop's buffer can change it.
        const int error = errno;
        va_end(copy);
        // n equal to Capacity would mean the terminating NUL was cut off, so only a result
        // strictly below Capacity is complete.
        if (n >= 0 && static_cast<size_t>(n) < buf.Capacity()) {
            if (n > 0) {
                out.append(buf.Data(), static_cast<size_t>(n));
            }
            return;
        }
        if (n < 0) {
            // A bigger buffer cures no encoding error, so give it one more chance only.
            if (failedBefore) {
                kthrow TSystemError(error) << "vsnprintf failed to format \"" << format << "\"";
            }
            failedBefore = true;
            request = 2 * buf.Capacity();
        } else {
            // n excludes the NUL. From a 65536-byte buffer, a 70000-byte text asks for max(131072,
            // 70001) = 131072, and a 200000-byte text asks for 200001.
            request = std::max(2 * buf.Capacity(), static_cast<size_t>(n) + 1);
        }
    }
}

namespace {
    void SprintfInto(TString& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

    void SprintfInto(TString& out, const char* format, ...) {
        va_list args;
        va_start(args, format);
        // va_end must pair with va_start on every path, so the list is ended before an exception
        // from VsprintfInto is rethrown.
        try {
            VsprintfInto(out, format, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
    }
}  // namespace

TString CpuPackageIdPath(int cpu) {
    TString path;
    SprintfInto(path, "/sys/devices/system/cpu/cpu%d/topology/physical_package_id", cpu);
    return path;
}
