#pragma once

// The null stream: reading gives the end of the stream at once, writing
// discards. One process-wide instance serves everybody.
//
//   NullIOInstance()->Write(data, len);   // nothing happens

#include "util/stream/input.h"
#include "util/stream/output.h"

class TNullInput: public IZeroCopyInput {
protected:
    size_t DoRead(void* buf, size_t len) override;
    size_t DoSkip(size_t len) override;
    size_t DoNext(const void** ptr, size_t len) override;
};

class TNullOutput: public IOutputStream {
protected:
    void DoWrite(const void* buf, size_t len) override;
};

class TNullIO: public TNullInput, public TNullOutput {};

// The process-wide null stream, destroyed at exit with priority 4.
TNullIO* NullIOInstance();
