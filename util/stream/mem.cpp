/*
 * Implements the memory streams as cursor moves over caller-owned blocks: the input lends and
 * takes back slices, and the output checks the space left before each write and throws when it
 * runs out.
 */
#include "util/stream/mem.h"

#include <cstring>

#include "util/generic/exception.h"

namespace {
    [[noreturn]] void ThrowExhausted(int line) {
        throw TThrowLocation("util/stream/mem", line) + kexception() << "memory output stream exhausted";
    }
}  // namespace

size_t TMemoryInput::DoNext(const void** ptr, size_t len) {
    const size_t n = len < Len_ ? len : Len_;
    *ptr = Buf_;
    Buf_ += n;
    Len_ -= n;
    return n;
}

void TMemoryInput::DoUndo(size_t len) {
    Buf_ -= len;
    Len_ += len;
}

void TMemoryOutput::DoWrite(const void* buf, size_t len) {
    if (len > static_cast<size_t>(End_ - Buf_)) {
        ThrowExhausted(56);
    }
    std::memcpy(Buf_, buf, len);
    Buf_ += len;
}

void TMemoryOutput::DoWriteChar(char ch) {
    if (Buf_ >= End_) {
        ThrowExhausted(63);
    }
    *Buf_++ = ch;
}

// The whole rest of the block is lent at once and counted as written; a caller gives back the
// unused tail with DoUndo.
size_t TMemoryOutput::DoNext(void** ptr) {
    if (Buf_ >= End_) {
        ThrowExhausted(42);
    }
    *ptr = Buf_;
    const size_t n = static_cast<size_t>(End_ - Buf_);
    Buf_ = End_;
    return n;
}

void TMemoryOutput::DoUndo(size_t len) {
    Buf_ -= len;
}
