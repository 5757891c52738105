#pragma once

// An output stream that collects what is written, for tests.

#include "util/stream/output.h"

class TStringSink: public IOutputStream {
public:
    TString Text;

protected:
    void DoWrite(const void* buf, size_t len) override { Text.append(static_cast<const char*>(buf), len); }
};
