#include "library/cpp/http/io/compression.h"

#include "library/cpp/blockcodecs/core/codecs.h"
#include "library/cpp/blockcodecs/core/stream.h"
#include "library/cpp/streams/brotli/brotli.h"
#include "library/cpp/streams/bzip2/bzip2.h"
#include "library/cpp/streams/lzma/lzma.h"
#include "util/generic/singleton.h"
#include "util/stream/zlib.h"

namespace {
    constexpr size_t BufferSize = 8192;

    // One member: what follows it is not the decoder's (THttpInput reports a
    // chunked body that goes on after it).
    THolder<IInputStream> ZLibDecoder(IInputStream* in) {
        auto decoder = MakeHolder<TZLibDecompress>(in, ZLib::Auto, BufferSize);
        decoder->SetConcatenatedMembers(false);
        return decoder;
    }

    THolder<IOutputStream> GZipEncoder(IOutputStream* out) {
        return MakeHolder<TZLibCompress>(TZLibCompressOptions{out, ZLib::GZip, 6, BufferSize, {}});
    }

    THolder<IOutputStream> DeflateEncoder(IOutputStream* out) {
        return MakeHolder<TZLibCompress>(TZLibCompressOptions{out, ZLib::ZLib, 6, BufferSize, {}});
    }

    bool IsLegacyZstd(TStringBuf name) noexcept {
        return name.size() >= 6 && (name.StartsWith("zstd06") || name.StartsWith("zstd08"));
    }
}  // namespace

TCompressionCodecFactory::TCompressionCodecFactory() {
    Add("gzip", ZLibDecoder, GZipEncoder);
    Add("deflate", ZLibDecoder, DeflateEncoder);
    Add(
        "br", [](IInputStream* in) -> THolder<IInputStream> { return MakeHolder<TBrotliDecompress>(in, BufferSize); },
        [](IOutputStream* out) -> THolder<IOutputStream> { return MakeHolder<TBrotliCompress>(out, 4); });
    Add("x-gzip", ZLibDecoder, GZipEncoder);
    Add("x-deflate", ZLibDecoder, DeflateEncoder);
    Add(
        "k-bzip2", [](IInputStream* in) -> THolder<IInputStream> { return MakeHolder<TBZipDecompress>(in, BufferSize); },
        [](IOutputStream* out) -> THolder<IOutputStream> { return MakeHolder<TBZipCompress>(out, 6, BufferSize); });
    Add(
        "k-lzma", [](IInputStream* in) -> THolder<IInputStream> { return MakeHolder<TLzmaDecompress>(in); },
        [](IOutputStream* out) -> THolder<IOutputStream> { return MakeHolder<TLzmaCompress>(out, 7); });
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
}

const TCompressionCodecFactory& TCompressionCodecFactory::Instance() {
    return *Singleton<TCompressionCodecFactory, 0>();
}

void TCompressionCodecFactory::Add(TStringBuf name, TDecoderFactory decoder, TEncoderFactory encoder) {
    const TStringBuf key = Names_.emplace_back(name).View();
    Codecs_[key] = TEntry{std::move(decoder), std::move(encoder)};
    BestCodecs_.push_back(key);
}

const TCompressionCodecFactory::TDecoderFactory* TCompressionCodecFactory::FindDecoder(TStringBuf name) const {
    const auto it = Codecs_.find(name);
    return it == Codecs_.end() ? nullptr : &it->second.Decoder;
}

const TCompressionCodecFactory::TEncoderFactory* TCompressionCodecFactory::FindEncoder(TStringBuf name) const {
    const auto it = Codecs_.find(name);
    return it == Codecs_.end() ? nullptr : &it->second.Encoder;
}
