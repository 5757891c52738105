#pragma once

// Reading files.
//
//   TFileInput in("/proc/self/status");      // 8192-byte buffer
//   TString line;
//   while (in.ReadLine(line)) { ... }

#include "util/generic/exception.h"
#include "util/stream/buffered.h"
#include "util/stream/input.h"
#include "util/system/file.h"

// A stream over a descriptor that is not open, and similar I/O failures.
class TIoException: public TSystemError {};

// Plain read() calls on a shared open file. Throws TFileError when the file
// cannot be opened, read or skipped in.
class TUnbufferedFileInput: public IInputStream {
public:
    explicit TUnbufferedFileInput(const char* path);
    explicit TUnbufferedFileInput(const TString& path);
    // Throws TIoException "file (name) not open" for a closed file.
    explicit TUnbufferedFileInput(const TFile& file);

protected:
    size_t DoRead(void* buf, size_t len) override;
    // Skips of 384 bytes and more seek instead of reading.
    size_t DoSkip(size_t len) override;

private:
    TFile File_;
};

namespace NPrivate {
    // Holds the file input before the buffer is built over it.
    struct TEmbedFileInput {
        template <typename T>
        explicit TEmbedFileInput(const T& source) : Unbuffered_(source) {}

        TUnbufferedFileInput Unbuffered_;
    };
}  // namespace NPrivate

// A file read through a buffer (8192 bytes by default).
class TFileInput: private NPrivate::TEmbedFileInput, public TBufferedInput {
public:
    explicit TFileInput(const char* path, size_t bufLen = 8192)
        : TEmbedFileInput(path), TBufferedInput(&Unbuffered_, bufLen) {}
    explicit TFileInput(const TString& path, size_t bufLen = 8192)
        : TEmbedFileInput(path), TBufferedInput(&Unbuffered_, bufLen) {}
    explicit TFileInput(const TFile& file, size_t bufLen = 8192)
        : TEmbedFileInput(file), TBufferedInput(&Unbuffered_, bufLen) {}
};
