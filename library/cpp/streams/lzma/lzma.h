#pragma once

// LZMA compressing output and decompressing input streams over the LZMA SDK.
//
//   TLzmaCompress out(&slave);           // level 7
//   out << text;
//   out.Finish();                        // the end-of-stream marker
//
//   TLzmaDecompress in(&compressed);     // reads the 5-byte header here
//   TString text = in.ReadAll();
//
// The stream is the 5 bytes of LZMA properties (lc + 9 * lp + 45 * pb, then
// the dictionary size, 32-bit little-endian) followed by the range-coded data,
// which ends with the end-of-stream marker; there is no size field.
// Neither stream owns, flushes or finishes its slave.

#include <cstddef>

#include "util/stream/input.h"
#include "util/stream/output.h"

// Compresses everything written into the slave. The SDK's encoder pulls its
// input, so it runs on a coroutine of its own inside the stream and is fed
// one write at a time. The destructor finishes an unfinished stream (unless
// an exception is propagating) and swallows its errors.
class TLzmaCompress: public IOutputStream {
public:
    // level: 0 to 9. Throws "lzma error(" code ")" for properties the SDK
    // refuses, "can not init lzma engine" when no encoder can be made.
    explicit TLzmaCompress(IOutputStream* slave, size_t level = 7);
    ~TLzmaCompress() override;

    TLzmaCompress(const TLzmaCompress&) = delete;
    TLzmaCompress& operator=(const TLzmaCompress&) = delete;

protected:
    // Throws "can not write to finished lzma stream" once finished, also after
    // an encoder error came back from an earlier write. A failing slave write
    // propagates and the chunk is written again by the next call.
    void DoWrite(const void* buffer, size_t length) override;
    // Writes the rest of the stream and the marker; a second call does nothing.
    void DoFinish() override;

private:
    class TImpl;
    TImpl* Impl_;
};

// Decompresses one LZMA stream read from the slave 4096 bytes at a time;
// reads return 0 after the marker, and bytes after it are never read.
// The dictionary is made when data comes and grows with the decoded data up
// to the size the header names, and the literal table is at most 28 KiB, so a
// header cannot make the stream allocate memory that no data needs.
class TLzmaDecompress: public IInputStream {
public:
    // Reads the header: fewer than 5 bytes throw "can't read lzma header";
    // properties the SDK refuses, or lc + lp above 4 (more than the LZMA2
    // format and xz allow), throw "lzma error(4)", a dictionary above 1 GiB
    // "lzma error(2)".
    explicit TLzmaDecompress(IInputStream* slave);
    ~TLzmaDecompress() override;

    TLzmaDecompress(const TLzmaDecompress&) = delete;
    TLzmaDecompress& operator=(const TLzmaDecompress&) = delete;

protected:
    // Corrupt data throws "lzma error(1)"; a slave that ends before the marker
    // throws "incomplete lzma stream".
    size_t DoRead(void* buffer, size_t length) override;

private:
    class TImpl;
    class TImplStream;
    TImpl* Impl_;
};
