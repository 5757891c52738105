#pragma once

// zlib, gzip and raw deflate streams over zlib.
//
//   TZLibCompress gz(TZLibCompressOptions{&out, ZLib::GZip, 6, 8192});
//   gz << text;
//   gz.Finish();                             // writes the trailer
//
//   TZLibDecompress in(&compressedInput);    // zlib or gzip, told by the header
//   TString text = in.ReadAll();
//
// Neither stream owns, flushes or finishes its slave.

#include <cstddef>

#include "util/generic/exception.h"
#include "util/generic/strbuf.h"
#include "util/stream/input.h"
#include "util/stream/output.h"
#include "util/system/types.h"

class TZLibError: public kexception {};
class TZLibCompressorError: public TZLibError {};
class TZLibDecompressorError: public TZLibError {};

namespace ZLib {
    enum StreamType : ui8 {
        Auto = 0,  // zlib or gzip, told by the header (decompression only; compression writes zlib)
        ZLib = 1,
        GZip = 2,
        Raw = 3,   // deflate data without header or trailer
        Invalid = 4,
    };
}  // namespace ZLib

// Inflates what another stream holds. A truncated input is not an error:
// reads return what could be decoded, then 0. Corrupt data throws
// TZLibDecompressorError; the stream is unusable afterwards.
class TZLibDecompress: public IInputStream {
public:
    // Takes the input's chunks without copying them. A dictionary must
    // outlive the stream.
    explicit TZLibDecompress(IZeroCopyInput* input, ZLib::StreamType type = ZLib::Auto, TStringBuf dict = {});
    // Reads a plain input through a buffer of bufLen bytes.
    TZLibDecompress(IInputStream* input, ZLib::StreamType type = ZLib::Auto, size_t bufLen = 8192,
                    TStringBuf dict = {});
    ~TZLibDecompress() override;

    // With true (the default) members that follow each other are read as one
    // stream; with false reads end after the first member.
    void SetConcatenatedMembers(bool allow) noexcept;
    // With concatenated members off, after the end: whether bytes that follow
    // the member were taken from the input (they are gone from it).
    bool ReadPastMember() const noexcept;

protected:
    size_t DoRead(void* buf, size_t len) override;

private:
    class TImpl;
    class TPlainSource;
    TImpl* Impl_;
};

struct TZLibCompressOptions {
    IOutputStream* Out = nullptr;
    ZLib::StreamType Type = ZLib::ZLib;  // Auto writes zlib
    size_t CompressionLevel = 6;         // above 9 means 9
    size_t BufLen = 8192;                // at least 16
    TStringBuf Dictionary;               // not with gzip
};

// Deflates everything written into the slave. Compressed bytes may wait in
// the stream's buffer until Flush or Finish; the destructor finishes an
// unfinished stream and swallows its errors.
class TZLibCompress: public IOutputStream {
public:
    explicit TZLibCompress(const TZLibCompressOptions& options);
    explicit TZLibCompress(IOutputStream* out, ZLib::StreamType type = ZLib::ZLib, size_t level = 6,
                           size_t bufLen = 8192);
    ~TZLibCompress() override;

protected:
    // Throws TZLibCompressorError once the stream is finished.
    void DoWrite(const void* buf, size_t len) override;
    // Writes everything compressed so far to the slave (a sync flush); does
    // not flush the slave.
    void DoFlush() override;
    // Writes the end of the stream; a second call does nothing.
    void DoFinish() override;

private:
    class TImpl;
    TImpl* Impl_;
};
