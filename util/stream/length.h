#pragma once

// Small adaptors: a length limit on an input and a byte counter on an output.
//
//   TLengthLimitedInput body(&socketInput, contentLength);
//   TCountingOutput counted(&out);
//   counted << text;                 // counted.Counter() == text.size()

#include "util/stream/input.h"
#include "util/stream/output.h"

// Passes at most `length` bytes of the slave through; a slave that ends
// early ends it early. Does not own the slave.
class TLengthLimitedInput: public IInputStream {
public:
    TLengthLimitedInput(IInputStream* slave, ui64 length) noexcept : Slave_(slave), Length_(length) {}

    // Bytes still allowed.
    ui64 Left() const noexcept { return Length_; }

protected:
    size_t DoRead(void* buf, size_t len) override;
    size_t DoSkip(size_t len) override;

private:
    IInputStream* Slave_;
    ui64 Length_;
};

// Counts the bytes written to the slave; a failing write is not counted.
class TCountingOutput: public IOutputStream {
public:
    explicit TCountingOutput(IOutputStream* slave) noexcept : Slave_(slave) {}

    ui64 Counter() const noexcept { return Counter_; }

protected:
    void DoWrite(const void* buf, size_t len) override;

private:
    IOutputStream* Slave_;
    ui64 Counter_ = 0;
};
