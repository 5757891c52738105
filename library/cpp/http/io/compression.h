#pragma once

// TCompressionCodecFactory: the HTTP content encodings by name, each with a
// factory of decoding input streams and one of encoding output streams; and
// MakeContentDecoder, the one way both HTTP readers decode a body.
//
//   if (auto decoder = TCompressionCodecFactory::Instance().FindDecoder("gzip")) {
//       THolder<IInputStream> body = (*decoder)(&encodedInput);
//   }
//   THolder<IInputStream> body = MakeContentDecoder("X-GZIP", &encodedInput);   // gzip

#include <algorithm>
#include <deque>
#include <functional>

#include "library/cpp/http/io/limits.h"
#include "util/generic/hash.h"
#include "util/generic/ptr.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/generic/vector.h"
#include "util/stream/input.h"
#include "util/stream/mem.h"
#include "util/stream/multi.h"
#include "util/stream/output.h"
#include "util/stream/zlib.h"

class TCompressionCodecFactory {
public:
    // A made stream reads from (or writes to) the stream passed in, which it
    // does not own and which must outlive it.
    using TDecoderFactory = std::function<THolder<IInputStream>(IInputStream*)>;
    using TEncoderFactory = std::function<THolder<IOutputStream>(IOutputStream*)>;

    // Registers "gzip", "deflate", "br", "x-gzip", "x-deflate", "k-bzip2",
    // "k-lzma", then "z-" + every block codec name and alias except the
    // legacy zstd06 and zstd08 formats; and "lz4" (a single block of the
    // block codec "lz4") to decode only: it has no encoder and is not among
    // BestCodecs. The four zlib names decode through TInflateDecoder.
    TCompressionCodecFactory();
    TCompressionCodecFactory(const TCompressionCodecFactory&) = delete;
    TCompressionCodecFactory& operator=(const TCompressionCodecFactory&) = delete;

    // The process-wide factory, built on first use and destroyed at exit with
    // priority 0. A failure while building propagates; the next call retries.
    static const TCompressionCodecFactory& Instance();

    // The factory of the name in any case (content coding names are
    // case-insensitive); null for an unknown name.
    const TDecoderFactory* FindDecoder(TStringBuf name) const;
    const TEncoderFactory* FindEncoder(TStringBuf name) const;

    // The names in registration order, the preferred first.
    const TVector<TStringBuf>& BestCodecs() const noexcept { return BestCodecs_; }

    // Every coding a body may come in, as a server's Accept-Encoding lists
    // them: "identity", then each name with a decoder in registration order.
    const TString& DecodedCodings() const noexcept { return DecodedCodings_; }

private:
    struct TEntry {
        TDecoderFactory Decoder;
        TEncoderFactory Encoder;
    };

    // Replaces the factories of a name registered before. A name without an
    // encoder stays out of BestCodecs.
    void Add(TStringBuf name, TDecoderFactory decoder, TEncoderFactory encoder);
    const TEntry* Find(TStringBuf name) const;

    std::deque<TString> Names_;
    THashMap<TStringBuf, TEntry> Codecs_;
    TVector<TStringBuf> BestCodecs_;
    TString DecodedCodings_;
};

// The decoder of a zlib-family content coding. "gzip" and "x-gzip" read gzip
// or zlib data, told by the header. "deflate" and "x-deflate" read zlib data
// and, as some servers send it, raw deflate data, told by the first two
// bytes: a zlib header (deflate method, a window of at most 32 KiB, check
// bits that hold) or gzip's magic number, else raw. Raw data never begins
// with a zlib header unless its first block is a stored one with stray bits
// set. Reads end after the first member unless SetConcatenatedMembers(true).
class TInflateDecoder: public IInputStream {
public:
    // Does not own `in`.
    TInflateDecoder(IInputStream* in, bool deflate);
    ~TInflateDecoder() override;

    // Call before the first read.
    void SetConcatenatedMembers(bool allow) noexcept { Concatenated_ = allow; }
    // After the end of the member: whether bytes that follow it were taken
    // from the input.
    bool ReadPastMember() const noexcept { return Inflater_ && Inflater_->ReadPastMember(); }

protected:
    size_t DoRead(void* buf, size_t len) override;

private:
    IInputStream* In_;
    const bool Deflate_;
    bool Concatenated_ = false;
    char Head_[2] = {};
    TMemoryInput HeadInput_;
    THolder<TMultiInput> Joined_;
    THolder<TZLibDecompress> Inflater_;
};

// The decoder of "lz4": the body is one block of the block codec "lz4",
// decoded whole at the first read. A decoded size above the limit throws
// THttpBodyTooLargeException "decoded http body too large" before anything
// is decoded; what is decoded is never larger than the block's bytes can make.
class TLz4BlockDecoder: public IInputStream {
public:
    // Does not own `in`.
    explicit TLz4BlockDecoder(IInputStream* in) noexcept : In_(in) {}

    // Lowers the limit on the decoded size where it is higher (the default
    // is NHttpLimits::MaxDecodedBodyBytes). Call before the first read.
    void Lower(ui64 limit) noexcept;

protected:
    size_t DoRead(void* buf, size_t len) override;

private:
    IInputStream* In_;
    ui64 Limit_ = NHttpLimits::MaxDecodedBodyBytes;
    bool Decoded_ = false;
    TString Out_;
    size_t At_ = 0;
};

// The decoder THttpInput reads a body of a non-identity content coding
// through: MakeContentDecoder's, made when the first byte of the body comes.
// A body without a byte (the answer to HEAD, a 1xx, 204 or 304, a length of
// 0, an empty chunked body) is no coded data: it reads as empty whatever the
// coding names, and a coding nobody knows fails only where content comes.
class TContentDecoder: public IInputStream {
public:
    // Does not own `in`.
    TContentDecoder(TStringBuf coding, IInputStream* in);
    ~TContentDecoder() override;

    // LowerDecodedLimit for the decoder, once made. Call before the first read.
    void LowerLimit(ui64 limit) noexcept { Limit_ = std::min(Limit_, limit); }
    // After the end: whether a zlib-family decoder took bytes that follow
    // its member from the input (TInflateDecoder::ReadPastMember).
    bool ReadPastMember() const noexcept;

protected:
    size_t DoRead(void* buf, size_t len) override;

private:
    const TString Coding_;
    IInputStream* const In_;
    ui64 Limit_ = NHttpLimits::MaxDecodedBodyBytes;
    bool Started_ = false;
    char First_ = 0;
    TMemoryInput FirstInput_;
    THolder<TMultiInput> Joined_;
    THolder<IInputStream> Decoder_;
};

// A Content-Encoding value that leaves the body as it is: empty, "identity"
// or "none", in any case.
bool IsIdentityCoding(TStringBuf coding) noexcept;

// The decoder that both HTTP readers read a body through, for a
// Content-Encoding value that is not an identity coding: the registry's
// decoder of that name in any case (so "x-gzip" is "gzip", RFC 9110 8.4.1).
// `in` is not owned. A name the registry does not hold throws
// THttpUnknownCodingException "Unsupported content-encoding method: " + the
// name, or for a "z-" name + the block codec registry's failure text.
THolder<IInputStream> MakeContentDecoder(TStringBuf coding, IInputStream* in);

// Lowers the decoded-size limit of a decoder that decodes a body whole
// (TLz4BlockDecoder); any other decoder is bounded by the reader as its
// output passes.
void LowerDecodedLimit(IInputStream* decoder, ui64 limit) noexcept;
