#pragma once

// Streams over a memory block the caller owns.
//
//   TMemoryInput in(data, len);         // reads the block
//   char buf[64];
//   TMemoryOutput out(buf, sizeof(buf));
//   out << "id=" << 7;                  // out.Buf() - buf bytes written

#include <cstddef>

#include "util/generic/strbuf.h"
#include "util/stream/input.h"
#include "util/stream/output.h"

// Reads the unread rest of a block; nothing is copied or checked.
class TMemoryInput: public IZeroCopyInputFastReadTo {
public:
    TMemoryInput() noexcept = default;
    TMemoryInput(const void* buf, size_t len) noexcept : Buf_(static_cast<const char*>(buf)), Len_(len) {}
    explicit TMemoryInput(TStringBuf text) noexcept : TMemoryInput(text.data(), text.size()) {}

    void Reset(const void* buf, size_t len) noexcept {
        Buf_ = static_cast<const char*>(buf);
        Len_ = len;
    }
    // The unread bytes.
    const char* Buf() const noexcept { return Buf_; }
    size_t Avail() const noexcept { return Len_; }
    bool Exhausted() const noexcept { return Len_ == 0; }

protected:
    size_t DoNext(const void** ptr, size_t len) override;
    // Gives back bytes of the last lending; unchecked.
    void DoUndo(size_t len) override;

private:
    const char* Buf_ = nullptr;
    size_t Len_ = 0;
};

// Writes into a fixed block. A write that does not fit throws "memory output
// stream exhausted" and writes nothing; the stream stays usable.
class TMemoryOutput: public IZeroCopyOutput {
public:
    TMemoryOutput(void* buf, size_t len) noexcept : Buf_(static_cast<char*>(buf)), End_(Buf_ + len) {}
    TMemoryOutput(char* begin, char* end) noexcept : Buf_(begin), End_(end) {}

    // The next write position: everything before it has been written.
    char* Buf() const noexcept { return Buf_; }
    size_t Avail() const noexcept { return static_cast<size_t>(End_ - Buf_); }

protected:
    void DoWrite(const void* buf, size_t len) override;
    void DoWriteChar(char ch) override;
    // Lends the whole rest of the block.
    size_t DoNext(void** ptr) override;
    void DoUndo(size_t len) override;

private:
    char* Buf_;
    char* End_;
};
