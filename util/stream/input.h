#pragma once

// The input stream family: IInputStream and its zero-copy refinements, with
// the default operations that nearly every input stream inherits.
//
//   TMemoryInput in(data, len);
//   TString line;
//   while (in.ReadLine(line)) { ... }
//
// A subclass implements DoRead (or DoNext for zero-copy inputs); the other
// operations have defaults built on it. Streams are not thread-safe.

#include <cstddef>

#include "util/generic/string.h"
#include "util/system/types.h"

class IOutputStream;

class IInputStream {
public:
    IInputStream() noexcept = default;
    IInputStream(const IInputStream&) = delete;
    IInputStream& operator=(const IInputStream&) = delete;
    virtual ~IInputStream() = default;

    // Up to len bytes; 0 only at the end of the stream. A read of 0 bytes
    // never reaches the stream.
    size_t Read(void* buf, size_t len) { return len ? DoRead(buf, len) : 0; }
    // Skips up to len bytes and returns how many; reaches the stream even for 0.
    size_t Skip(size_t len) { return DoSkip(len); }
    // Reads up to and including the delimiter and stores the text before it
    // in out; returns the bytes consumed, 0 only at the end of the stream (out
    // then stays as it was).
    size_t ReadUntil(TString& out, char delim) { return DoReadUntil(out, delim); }
    size_t ReadTo(TString& out, char delim) { return DoReadUntil(out, delim); }
    // Copies the rest of the stream into out; returns the bytes copied.
    ui64 ReadAll(IOutputStream& out) { return DoReadAll(out); }
    // The rest of the stream as a string.
    TString ReadAll();

    // Reads until len bytes have arrived or the stream ends; returns the count.
    size_t Load(void* buf, size_t len);
    // Load that throws when fewer than len bytes arrive.
    void LoadExact(void* buf, size_t len);
    // LoadExact's failure, for readers that load one exact amount in steps:
    // "Expected: " the whole amount, ", gained: " what arrived of it.
    [[noreturn]] static void ThrowLoadExactFailure(ui64 expected, ui64 gained);

    // One line up to "\n" without it and without one trailing "\r"; throws
    // "can not read line from stream" at the end of the stream.
    TString ReadLine();
    // The same into out; false (and out empty) at the end of the stream.
    bool ReadLine(TString& out);

protected:
    virtual size_t DoRead(void* buf, size_t len) = 0;
    virtual size_t DoSkip(size_t len);
    virtual size_t DoReadUntil(TString& out, char delim);
    virtual ui64 DoReadAll(IOutputStream& out);
};

// An input that lends its own storage instead of copying.
class IZeroCopyInput: public IInputStream {
public:
    // Lends up to len bytes of the stream's storage and consumes them; 0 at
    // the end. The bytes stay valid until the next call on the stream.
    size_t Next(const void** ptr, size_t len = static_cast<size_t>(-1)) { return DoNext(ptr, len); }

protected:
    virtual size_t DoNext(const void** ptr, size_t len) = 0;

    size_t DoRead(void* buf, size_t len) override;
    size_t DoSkip(size_t len) override;
    ui64 DoReadAll(IOutputStream& out) override;
};

// A zero-copy input that can give back the tail of its last lending, so it
// reads up to a delimiter a whole chunk at a time.
class IZeroCopyInputFastReadTo: public IZeroCopyInput {
public:
    // Un-consumes the last len bytes of the most recent lending.
    void Undo(size_t len) { DoUndo(len); }

protected:
    virtual void DoUndo(size_t len) = 0;

    size_t DoReadUntil(TString& out, char delim) override;
};

// A zero-copy input fed chunk by chunk by its subclass.
class IWalkInput: public IZeroCopyInputFastReadTo {
protected:
    // Supplies the next chunk; 0 at the end.
    virtual size_t DoWalkNext(const void** ptr) = 0;

    size_t DoNext(const void** ptr, size_t len) override;
    void DoUndo(size_t len) override;

    const char* Buf_ = nullptr;
    size_t Len_ = 0;
};

// The rest of the stream as a string.
TString ReadAll(IInputStream& in);
