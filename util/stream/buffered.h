#pragma once

// TBufferedInput: reads another input stream through a buffer of its own.
//
//   TBufferedInput in(&socketInput, 8192);
//   TString line;
//   while (in.ReadLine(line)) { ... }
//
// Reads larger than half the buffer bypass it when it is empty, so big reads
// are not copied twice. It does not own its slave.

#include <cstddef>

#include "util/stream/input.h"

class TBufferedInput: public IZeroCopyInput {
public:
    TBufferedInput(IInputStream* slave, size_t bufLen = 8192);
    ~TBufferedInput() override;

    // Reads from now on come from `slave` once the bytes already buffered are
    // used up; they are kept.
    void Reset(IInputStream* slave) noexcept;

protected:
    size_t DoRead(void* buf, size_t len) override;
    size_t DoSkip(size_t len) override;
    // A delimiter is found across refills.
    size_t DoReadUntil(TString& out, char delim) override;
    size_t DoNext(const void** ptr, size_t len) override;

private:
    class TImpl;
    TImpl* Impl_;
};
