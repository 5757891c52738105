#pragma once

// bzip2 compressing output and decompressing input streams.
//
//   TBZipCompress out(&slave, 6, 8192);
//   out << text;
//   out.Finish();                        // writes the end of the bzip2 stream
//
//   TBZipDecompress in(&compressed, 8192);
//   TString text = in.ReadAll();         // bzip2 streams back to back read as one
//
// Neither stream owns, flushes or finishes its slave.

#include <cstddef>

#include "util/generic/exception.h"
#include "util/stream/input.h"
#include "util/stream/output.h"

class TBZipException: public kexception {};
class TBZipCompressError: public TBZipException {};
class TBZipDecompressError: public TBZipException {};

// Decompresses bzip2 data read from the slave through a buffer of bufLen
// bytes. Corrupt data throws TBZipDecompressError "bzip error", after which
// the stream is unusable. A slave that ends inside a bzip2 stream is not an
// error: reads return what was decoded, then 0.
class TBZipDecompress: public IInputStream {
public:
    // Throws TBZipDecompressError "can not init bzip engine".
    TBZipDecompress(IInputStream* slave, size_t bufLen);
    ~TBZipDecompress() override;

    TBZipDecompress(const TBZipDecompress&) = delete;
    TBZipDecompress& operator=(const TBZipDecompress&) = delete;

protected:
    // A read asks for at most 4 GiB - 1 bytes at a time (bzip2 counts in 32 bits).
    size_t DoRead(void* buffer, size_t length) override;

private:
    class TImpl;
    TImpl* Impl_;
};

// Compresses everything written into the slave through a buffer of bufLen
// bytes; compressed bytes wait in that buffer until it fills or the stream is
// finished. The destructor finishes an unfinished stream and swallows its errors.
class TBZipCompress: public IOutputStream {
public:
    // blockSize: 1 to 9, in units of 100 000 bytes. Throws TBZipCompressError
    // "can not init bzip engine".
    TBZipCompress(IOutputStream* slave, int blockSize, size_t bufLen);
    ~TBZipCompress() override;

    TBZipCompress(const TBZipCompress&) = delete;
    TBZipCompress& operator=(const TBZipCompress&) = delete;

protected:
    // Throws TBZipCompressError "can not write to finished bzip stream" once
    // finished, and "bzip error(...)" when the library fails or can make no
    // progress.
    void DoWrite(const void* buffer, size_t length) override;
    // Does nothing: compressed data reaches the slave when the buffer fills
    // and at finish.
    void DoFlush() override;
    // Writes the end of the stream; a second call does nothing. A library
    // failure throws TBZipCompressError instead of retrying forever.
    void DoFinish() override;

private:
    class TImpl;
    TImpl* Impl_;
};
