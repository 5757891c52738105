#pragma once

// Brotli compressing output and decompressing input streams.
//
//   TBrotliCompress out(&slave, 4);
//   out << text;
//   out.Finish();                        // ends the brotli stream
//
//   TBrotliDecompress in(&compressed, 8192);
//   TString text = in.ReadAll();         // brotli streams back to back read as one
//
// Neither stream owns, flushes or finishes its slave.

#include <cstddef>

#include "util/stream/input.h"
#include "util/stream/output.h"

// Compresses everything written into the slave. The destructor finishes an
// unfinished stream and swallows its errors.
class TBrotliCompress: public IOutputStream {
public:
    // quality: 0 to 11; every other encoder parameter keeps the library default.
    TBrotliCompress(IOutputStream* slave, int quality);
    ~TBrotliCompress() override;

    TBrotliCompress(const TBrotliCompress&) = delete;
    TBrotliCompress& operator=(const TBrotliCompress&) = delete;

protected:
    // Throws kexception once the stream is finished.
    void DoWrite(const void* buffer, size_t length) override;
    // Makes everything written so far decodable by a reader of the slave; does
    // not flush the slave. Does nothing once finished.
    void DoFlush() override;
    // Writes the end of the brotli stream; a second call does nothing.
    void DoFinish() override;

private:
    class TImpl;
    TImpl* Impl_;
};

// Decompresses brotli data read from the slave through a buffer of its own.
// Reads end (return 0) after the last complete stream at the end of the slave.
// Corrupt data throws "Brotli decoder failed to decompress buffer: " and the
// library's error name; a slave that ends inside a stream throws "Input
// stream is incomplete" once everything decodable has been returned.
class TBrotliDecompress: public IInputStream {
public:
    TBrotliDecompress(IInputStream* slave, size_t bufferSize);
    ~TBrotliDecompress() override;

    TBrotliDecompress(const TBrotliDecompress&) = delete;
    TBrotliDecompress& operator=(const TBrotliDecompress&) = delete;

protected:
    size_t DoRead(void* buffer, size_t size) override;

private:
    class TImpl;
    TImpl* Impl_;
};
