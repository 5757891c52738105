#pragma once

// Backtraces of the calling thread, rendered one frame a line:
//   name+offset (0xADDRESS)

#include <cstddef>

#include "util/generic/string.h"

class IOutputStream;

// Up to 300 code addresses of one stack.
class TBackTrace {
public:
    static constexpr size_t Capacity = 300;

    // Fills the array with the calling thread's stack, skipping this frame.
    void Capture() noexcept;
    // Fills the array with the throw-site frames of the exception being handled.
    // The exception runtime here keeps no such frames, so the trace is always empty.
    void CaptureCurrentException() noexcept;
    TString ToString() const;

    size_t Size() const noexcept { return Size_; }
    void* const* Data() const noexcept { return Frames_; }

private:
    void* Frames_[Capacity];
    size_t Size_ = 0;
};

// Writes the calling thread's backtrace to standard error. Never throws.
void PrintBackTrace() noexcept;

// One line per address: the demangled symbol (or "??"), "+", the offset in
// decimal, " (0x", the address in upper-case hexadecimal, ")".
void FormatBackTrace(IOutputStream* out, void* const* frames, size_t count);

// Writes the string, or "(null)" for a null pointer.
void WriteCStringOrNull(IOutputStream& out, const char* str);
