#pragma once

// TMultiInput: reads the first stream to its end, then the second.
//
//   TMemoryInput head(prefix, prefixLen);
//   TMultiInput in(&head, &rest);

#include "util/stream/input.h"

class TMultiInput: public IInputStream {
public:
    // Owns neither stream.
    TMultiInput(IInputStream* first, IInputStream* second) noexcept : Current_(first), Next_(second) {}

protected:
    size_t DoRead(void* buf, size_t len) override;
    size_t DoSkip(size_t len) override;
    // A line that spans the two streams comes back whole.
    size_t DoReadUntil(TString& out, char delim) override;

private:
    void Switch() noexcept;

    IInputStream* Current_;
    IInputStream* Next_;
};
