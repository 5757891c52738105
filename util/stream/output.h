#pragma once

// IOutputStream: the byte sink interface of the system, with the default
// operations that nearly every stream inherits.
//
//   TStringOutput out(text);
//   out << "count: " << 3;

#include <cstddef>

#include "util/generic/string.h"

// IOutputStream is the base of every byte sink. A subclass must implement
// DoWrite; the other operations have defaults built on it.
class IOutputStream {
public:
    struct TWritePart {
        const void* Buf;
        size_t Len;
    };

    IOutputStream() noexcept = default;
    IOutputStream(const IOutputStream&) = delete;
    IOutputStream& operator=(const IOutputStream&) = delete;
    virtual ~IOutputStream() = default;

    // Writes len bytes; a write of 0 bytes never reaches the stream.
    void Write(const void* buf, size_t len) {
        if (len) {
            DoWrite(buf, len);
        }
    }
    void Write(TStringBuf text) { Write(text.data(), text.size()); }
    void Write(char ch) { DoWriteChar(ch); }
    // Writes the parts in order; an empty part is still passed to DoWrite.
    void Write(const TWritePart* parts, size_t count) { DoWriteParts(parts, count); }
    void Flush() { DoFlush(); }
    // Ends the stream's output; by default it flushes.
    void Finish() { DoFinish(); }

protected:
    virtual void DoWrite(const void* buf, size_t len) = 0;
    virtual void DoWriteParts(const TWritePart* parts, size_t count);
    virtual void DoWriteChar(char ch);
    virtual void DoFlush();
    virtual void DoFinish();
};

// IZeroCopyOutput lends writable space of its own instead of copying.
class IZeroCopyOutput: public IOutputStream {
public:
    // Lends a writable region; returns its size.
    size_t Next(void** ptr) { return DoNext(ptr); }
    // Gives back the last len bytes of lent space that were not filled.
    void Undo(size_t len) { DoUndo(len); }

protected:
    virtual size_t DoNext(void** ptr) = 0;
    virtual void DoUndo(size_t len) = 0;
};

// Writes the string's characters when it is not empty.
void OutString(IOutputStream& out, const TString& text);
// Decimal text of the value, written with one DoWrite.
void OutSigned(IOutputStream& out, i32 value);
void OutUnsigned(IOutputStream& out, ui32 value);

IOutputStream& operator<<(IOutputStream& out, TStringBuf text);
IOutputStream& operator<<(IOutputStream& out, const TString& text);
IOutputStream& operator<<(IOutputStream& out, const char* text);
IOutputStream& operator<<(IOutputStream& out, char ch);
IOutputStream& operator<<(IOutputStream& out, unsigned long long value);
IOutputStream& operator<<(IOutputStream& out, long long value);

inline IOutputStream& operator<<(IOutputStream& out, unsigned long value) {
    return out << static_cast<unsigned long long>(value);
}
inline IOutputStream& operator<<(IOutputStream& out, unsigned int value) {
    return out << static_cast<unsigned long long>(value);
}
inline IOutputStream& operator<<(IOutputStream& out, long value) {
    return out << static_cast<long long>(value);
}
inline IOutputStream& operator<<(IOutputStream& out, int value) {
    return out << static_cast<long long>(value);
}
