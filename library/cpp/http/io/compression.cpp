/*
 * Builds, on first use of Instance, a registry from content-coding names to decoder and encoder
 * factories. Add keeps each name in a deque so that the TStringBuf keys of the map and of
 * BestCodecs_ stay valid. Find retries with a lowercased copy of the name. MakeContentDecoder
 * looks names up there and, on a miss, throws with the most specific reason it can.
 * TContentDecoder defers that call until the body's first byte arrives. TInflateDecoder peeks two
 * bytes to tell zlib from raw deflate. TLz4BlockDecoder decodes its single block all at once,
 * against a limit.
 */
#include "library/cpp/http/io/compression.h"

#include <algorithm>
#include <cstring>

#include "library/cpp/blockcodecs/core/codecs.h"
#include "library/cpp/blockcodecs/core/errors.h"
#include "library/cpp/blockcodecs/core/stream.h"
#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/io/text.h"
#include "library/cpp/streams/brotli/brotli.h"
#include "library/cpp/streams/bzip2/bzip2.h"
#include "library/cpp/streams/lzma/lzma.h"
#include "util/generic/singleton.h"
#include "util/string/ascii.h"

namespace {
    constexpr size_t BufferSize = 8192;
    constexpr TStringBuf ParserFile = "library/cpp/http/push_parser/http_parser";

    // One member: what follows it is not the decoder's (THttpInput reports a
    // chunked body that goes on after it).
    THolder<IInputStream> GZipDecoder(IInputStream* in) {
        // false selects ZLib::Auto with no peeking; the zlib header tells gzip from zlib.
        return MakeHolder<TInflateDecoder>(in, false);
    }

    THolder<IInputStream> DeflateDecoder(IInputStream* in) {
        return MakeHolder<TInflateDecoder>(in, true);
    }

    // The two bytes of a zlib header (RFC 1950 2.2), or gzip's magic number.
    ZLib::StreamType DeflateStreamType(const char* head, size_t len) noexcept {
        if (len < 2) {
            return ZLib::Raw;
        }
        const unsigned cmf = static_cast<unsigned char>(head[0]);
        const unsigned flg = static_cast<unsigned char>(head[1]);
        // A zlib header has deflate method 8, a window code of at most 7, and a 16-bit value
        // divisible by 31: 0x78 0x9C gives 30876 = 31 * 996.
        const bool zlib = (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
        const bool gzip = cmf == 0x1F && flg == 0x8B;
        // Auto leaves it to zlib to read the zlib or gzip header; anything else is inflated as
        // headerless raw deflate.
        return zlib || gzip ? ZLib::Auto : ZLib::Raw;
    }

    THolder<IOutputStream> GZipEncoder(IOutputStream* out) {
        return MakeHolder<TZLibCompress>(TZLibCompressOptions{out, ZLib::GZip, 6, BufferSize, {}});
    }

    THolder<IOutputStream> DeflateEncoder(IOutputStream* out) {
        return MakeHolder<TZLibCompress>(TZLibCompressOptions{out, ZLib::ZLib, 6, BufferSize, {}});
    }

    bool IsLegacyZstd(TStringBuf name) noexcept {
        // Matches any name that begins with a legacy prefix, for example "zstd08_1".
        return name.size() >= 6 && (name.StartsWith("zstd06") || name.StartsWith("zstd08"));
    }
}  // namespace

// The order matters: BestCodecs_ and DecodedCodings_ follow registration order, so "gzip" is the
// preferred encoder.
TCompressionCodecFactory::TCompressionCodecFactory() {
    Add("gzip", GZipDecoder, GZipEncoder);
    Add("deflate", DeflateDecoder, DeflateEncoder);
    Add(
        "br", [](IInputStream* in) -> THolder<IInputStream> { return MakeHolder<TBrotliDecompress>(in, BufferSize); },
        [](IOutputStream* out) -> THolder<IOutputStream> { return MakeHolder<TBrotliCompress>(out, 4); });
    Add("x-gzip", GZipDecoder, GZipEncoder);
    Add("x-deflate", DeflateDecoder, DeflateEncoder);
    Add(
        "k-bzip2", [](IInputStream* in) -> THolder<IInputStream> { return MakeHolder<TBZipDecompress>(in, BufferSize); },
        [](IOutputStream* out) -> THolder<IOutputStream> { return MakeHolder<TBZipCompress>(out, 6, BufferSize); });
    Add(
        "k-lzma", [](IInputStream* in) -> THolder<IInputStream> { return MakeHolder<TLzmaDecompress>(in); },
        [](IOutputStream* out) -> THolder<IOutputStream> { return MakeHolder<TLzmaCompress>(out, 7); });
    // Each lambda captures its own codec pointer, so every "z-" name decodes and encodes with its
    // own codec.
    for (TStringBuf name : NBlockCodecs::ListCodecNames()) {
        if (IsLegacyZstd(name)) {
            continue;
        }
        const NBlockCodecs::ICodec* codec = NBlockCodecs::CodecByName(name);
        Add(
            TString("z-") + name,
            [codec](IInputStream* in) -> THolder<IInputStream> {
                return MakeHolder<NBlockCodecs::TDecodedInput>(in, codec);
            },
            [codec](IOutputStream* out) -> THolder<IOutputStream> {
                return MakeHolder<NBlockCodecs::TCodedOutput>(out, codec, 32768);
            });
    }
    // The empty encoder keeps "lz4" out of BestCodecs_ and makes FindEncoder return null for it.
    Add("lz4", [](IInputStream* in) -> THolder<IInputStream> { return MakeHolder<TLz4BlockDecoder>(in); }, {});
}

const TCompressionCodecFactory& TCompressionCodecFactory::Instance() {
    return *Singleton<TCompressionCodecFactory, 0>();
}

void TCompressionCodecFactory::Add(TStringBuf name, TDecoderFactory decoder, TEncoderFactory encoder) {
    // A deque's emplace_back never moves earlier elements, so views of stored names stay valid as
    // more are added.
    const TStringBuf key = Names_.emplace_back(name).View();
    const bool encodes = static_cast<bool>(encoder);
    Codecs_[key] = TEntry{std::move(decoder), std::move(encoder)};
    if (encodes) {
        BestCodecs_.push_back(key);
    }
    // The first name adds the "identity" prefix: after "gzip" the text is "identity, gzip", then
    // ", deflate" is appended.
    DecodedCodings_ += DecodedCodings_.empty() ? "identity, " : ", ";
    DecodedCodings_ += name;
}

const TCompressionCodecFactory::TEntry* TCompressionCodecFactory::Find(TStringBuf name) const {
    auto it = Codecs_.find(name);
    // The exact name is tried first; a lowercased copy is made only when the name holds an
    // uppercase letter, so "X-GZIP" finds "x-gzip".
    if (it == Codecs_.end() && std::any_of(name.begin(), name.end(), IsAsciiUpper)) {
        TString lower(name);
        lower.ToLowerInPlace();
        it = Codecs_.find(lower.View());
    }
    return it == Codecs_.end() ? nullptr : &it->second;
}

const TCompressionCodecFactory::TDecoderFactory* TCompressionCodecFactory::FindDecoder(TStringBuf name) const {
    const TEntry* entry = Find(name);
    return entry ? &entry->Decoder : nullptr;
}

const TCompressionCodecFactory::TEncoderFactory* TCompressionCodecFactory::FindEncoder(TStringBuf name) const {
    const TEntry* entry = Find(name);
    // A decode-only entry such as "lz4" has an empty encoder, so it yields null here.
    return entry && entry->Encoder ? &entry->Encoder : nullptr;
}

TInflateDecoder::TInflateDecoder(IInputStream* in, bool deflate) : In_(in), Deflate_(deflate) {}

TInflateDecoder::~TInflateDecoder() = default;

size_t TInflateDecoder::DoRead(void* buf, size_t len) {
    // The inflater is built on the first read, which is why SetConcatenatedMembers must be called
    // before it.
    if (!Inflater_) {
        ZLib::StreamType type = ZLib::Auto;
        IInputStream* source = In_;
        if (Deflate_) {
            size_t got = 0;
            // Collects up to two bytes across short reads; it stops early if the input ends.
            while (got < sizeof(Head_)) {
                const size_t n = In_->Read(Head_ + got, sizeof(Head_) - got);
                if (n == 0) {
                    break;
                }
                got += n;
            }
            type = DeflateStreamType(Head_, got);
            // The peeked bytes are replayed in front of the rest of the input, so the inflater
            // sees the whole stream.
            HeadInput_.Reset(Head_, got);
            Joined_ = MakeHolder<TMultiInput>(&HeadInput_, In_);
            source = Joined_.get();
        }
        Inflater_ = MakeHolder<TZLibDecompress>(source, type, BufferSize);
        Inflater_->SetConcatenatedMembers(Concatenated_);
    }
    return Inflater_->Read(buf, len);
}

void TLz4BlockDecoder::Lower(ui64 limit) noexcept {
    Limit_ = std::min(Limit_, limit);
}

size_t TLz4BlockDecoder::DoRead(void* buf, size_t len) {
    // Decoding happens once; later reads only copy from Out_.
    if (!Decoded_) {
        Decoded_ = true;
        const TString block = In_->ReadAll();
        const NBlockCodecs::ICodec* codec = NBlockCodecs::CodecByName("lz4");
        // The size the block claims is checked against the limit before any memory is reserved.
        if (codec->CheckedDecodedSize(block.View()) > Limit_) {
            throw TThrowLocation{ParserFile, 323} + THttpBodyTooLargeException() << "decoded http body too large";
        }
        // Only what the block's bytes can make: a larger claim is refused.
        Out_.resize(codec->DecodeRoom(block.View()));
        Out_.resize(codec->Decode(block.View(), Out_.Detach()));
    }
    // At_ is the copy offset; once it reaches the end, reads return 0.
    const size_t n = std::min(len, Out_.size() - At_);
    std::memcpy(buf, Out_.data() + At_, n);
    At_ += n;
    return n;
}

TContentDecoder::TContentDecoder(TStringBuf coding, IInputStream* in) : Coding_(coding), In_(in) {}

TContentDecoder::~TContentDecoder() = default;

bool TContentDecoder::ReadPastMember() const noexcept {
    // Only zlib-family decoders can report reading past their member; any other decoder gives
    // false.
    const auto* inflate = dynamic_cast<const TInflateDecoder*>(Decoder_.get());
    return inflate && inflate->ReadPastMember();
}

size_t TContentDecoder::DoRead(void* buf, size_t len) {
    if (!Started_) {
        Started_ = true;
        // Probes one byte: an empty body returns 0 without making a decoder, so an unknown coding
        // never throws for it.
        if (In_->Read(&First_, 1) == 0) {
            return 0;
        }
        FirstInput_.Reset(&First_, 1);
        // The probed byte is replayed ahead of the rest, so the decoder gets the complete body.
        Joined_ = MakeHolder<TMultiInput>(&FirstInput_, In_);
        Decoder_ = MakeContentDecoder(Coding_, Joined_.get());
        // The limit is lowered before the decoder reads anything.
        LowerDecodedLimit(Decoder_.get(), Limit_);
    }
    // If MakeContentDecoder threw, Started_ is already true and Decoder_ null, so later reads
    // return 0.
    return Decoder_ ? Decoder_->Read(buf, len) : 0;
}

bool IsIdentityCoding(TStringBuf coding) noexcept {
    return coding.empty() || EqualsNoCase(coding, "identity") || EqualsNoCase(coding, "none");
}

THolder<IInputStream> MakeContentDecoder(TStringBuf coding, IInputStream* in) {
    if (const auto* decoder = TCompressionCodecFactory::Instance().FindDecoder(coding)) {
        return (*decoder)(in);
    }
    TString name(coding);
    name.ToLowerInPlace();
    // For "z-" names the block codec registry supplies the reason the name is not registered.
    if (name.StartsWith("z-")) {
        // The block codec registry says why: a legacy format, or no such codec.
        const TStringBuf codec = name.View().substr(2);
        try {
            // Legacy formats are refused explicitly, the same way the constructor skips them.
            if (codec.size() >= 6 && (codec.StartsWith("zstd06") || codec.StartsWith("zstd08"))) {
                throw TThrowLocation{ParserFile, 309} + NBlockCodecs::TNotFound() << codec;
            }
            NBlockCodecs::CodecByName(codec);
        } catch (const NBlockCodecs::TNotFound& exc) {
            throw THttpUnknownCodingException() << "Unsupported content-encoding method: " << TStringBuf(exc.what());
        }
    }
    // Every other miss names the lowercased coding in the message.
    throw THttpUnknownCodingException() << "Unsupported content-encoding method: " << name;
}

void LowerDecodedLimit(IInputStream* decoder, ui64 limit) noexcept {
    // Any other decoder is left unchanged.
    if (auto* lz4 = dynamic_cast<TLz4BlockDecoder*>(decoder)) {
        lz4->Lower(limit);
    }
}
