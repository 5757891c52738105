/*
 * Captures the code addresses of the current stack with _Unwind_Backtrace, and turns each into a
 * line with dladdr and the C++ demangler. CollectBackTrace feeds CollectFrame a TUnwindState that
 * drops a given number of innermost frames and stops when the array is full. TBackTrace keeps the
 * result in its own array, while PrintBackTrace uses an array on its own stack and writes to
 * standard error through a stream that ignores write errors. FormatBackTrace does the formatting
 * in both cases.
 */
#include "util/system/backtrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/stream/output.h"

namespace {
    // Frames has Capacity slots, Size counts the filled ones, and Skip counts the innermost frames
    // still to drop.
    struct TUnwindState {
        void** Frames;
        size_t Capacity;
        size_t Size;
        size_t Skip;
    };

    _Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* arg) {
        auto* state = static_cast<TUnwindState*>(arg);
        const uintptr_t ip = _Unwind_GetIP(context);
        // An address of 0 is taken as the end of the stack.
        if (ip == 0) {
            return _URC_END_OF_STACK;
        }
        if (state->Skip > 0) {
            --state->Skip;
            return _URC_NO_REASON;
        }
        state->Frames[state->Size++] = reinterpret_cast<void*>(ip);
        // The walk stops as soon as the array is full, so Size never exceeds Capacity.
        return state->Size == state->Capacity ? _URC_END_OF_STACK : _URC_NO_REASON;
    }

    size_t CollectBackTrace(void** frames, size_t capacity, size_t skip) noexcept {
        TUnwindState state{frames, capacity, 0, skip};
        _Unwind_Backtrace(&CollectFrame, &state);
        return state.Size;
    }

    // Standard error through the C library, for the fatal path: write errors are ignored.
    class TStdErrOutput: public IOutputStream {
    protected:
        void DoWrite(const void* buf, size_t len) override { (void)std::fwrite(buf, 1, len, stderr); }
        void DoFlush() override { (void)std::fflush(stderr); }
    };

    class TStringOutputLocal: public IOutputStream {
    public:
        explicit TStringOutputLocal(TString& out) : Out_(out) {}

    protected:
        void DoWrite(const void* buf, size_t len) override { Out_.append(static_cast<const char*>(buf), len); }

    private:
        TString& Out_;
    };

    void FormatFrame(IOutputStream& out, void* address) {
        const char* name = "??";
        uintptr_t offset = 0;
        char* demangled = nullptr;
        Dl_info info{};
        if (dladdr(address, &info) && info.dli_sname) {
            int status = 0;
            // The demangler returns a malloc'd string, or null for a name it cannot demangle, in
            // which case the raw symbol name is printed.
            demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            name = demangled ? demangled : info.dli_sname;
            // Offset from the symbol start: an address of 0x401234 in a symbol at 0x401200 prints
            // as "+52 (0x401234)".
            offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_saddr);
        }
        // strnlen caps the printed name at 1023 bytes.
        out.Write(name, strnlen(name, 1023));
        char tail[64];
        // 64 bytes are enough: at most 20 decimal digits and 16 hex digits, plus the fixed
        // characters.
        const int len = std::snprintf(tail, sizeof(tail), "+%llu (0x%llX)\n", static_cast<unsigned long long>(offset),
                                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
        out.Write(tail, static_cast<size_t>(len));
        // free of a null pointer does nothing, so this also covers the raw-name case.
        std::free(demangled);
    }
}  // namespace

void TBackTrace::Capture() noexcept {
    Size_ = CollectBackTrace(Frames_, Capacity, 1);
}

void TBackTrace::CaptureCurrentException() noexcept {
    Size_ = 0;
}

TString TBackTrace::ToString() const {
    TString result;
    TStringOutputLocal out(result);
    // The local stream appends each write to result.
    FormatBackTrace(&out, Frames_, Size_);
    return result;
}

void PrintBackTrace() noexcept {
    void* frames[TBackTrace::Capacity];
    const size_t count = CollectBackTrace(frames, TBackTrace::Capacity, 1);
    // Any exception from formatting or writing is swallowed, keeping the noexcept promise, which
    // would otherwise end the process.
    try {
        TStdErrOutput err;
        FormatBackTrace(&err, frames, count);
        err.Flush();
    } catch (...) {
    }
}

void FormatBackTrace(IOutputStream* out, void* const* frames, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        FormatFrame(*out, frames[i]);
    }
}

void WriteCStringOrNull(IOutputStream& out, const char* str) {
    out << (str ? str : "(null)");
}
