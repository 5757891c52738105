#pragma once

// TCompressionCodecFactory: the HTTP content encodings by name, each with a
// factory of decoding input streams and one of encoding output streams.
//
//   if (auto decoder = TCompressionCodecFactory::Instance().FindDecoder("gzip")) {
//       THolder<IInputStream> body = (*decoder)(&encodedInput);
//   }

#include <deque>
#include <functional>

#include "util/generic/hash.h"
#include "util/generic/ptr.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/generic/vector.h"
#include "util/stream/input.h"
#include "util/stream/output.h"

class TCompressionCodecFactory {
public:
    // A made stream reads from (or writes to) the stream passed in, which it
    // does not own and which must outlive it.
    using TDecoderFactory = std::function<THolder<IInputStream>(IInputStream*)>;
    using TEncoderFactory = std::function<THolder<IOutputStream>(IOutputStream*)>;

    // Registers "gzip", "deflate", "br", "x-gzip", "x-deflate", "k-bzip2",
    // "k-lzma", then "z-" + every block codec name and alias except the
    // legacy zstd06 and zstd08 formats.
    TCompressionCodecFactory();
    TCompressionCodecFactory(const TCompressionCodecFactory&) = delete;
    TCompressionCodecFactory& operator=(const TCompressionCodecFactory&) = delete;

    // The process-wide factory, built on first use and destroyed at exit with
    // priority 0. A failure while building propagates; the next call retries.
    static const TCompressionCodecFactory& Instance();

    // The factory of the name, matched exactly (names are lower case); null
    // for an unknown name.
    const TDecoderFactory* FindDecoder(TStringBuf name) const;
    const TEncoderFactory* FindEncoder(TStringBuf name) const;

    // The names in registration order, the preferred first.
    const TVector<TStringBuf>& BestCodecs() const noexcept { return BestCodecs_; }

private:
    struct TEntry {
        TDecoderFactory Decoder;
        TEncoderFactory Encoder;
    };

    // Replaces the factories of a name registered before.
    void Add(TStringBuf name, TDecoderFactory decoder, TEncoderFactory encoder);

    std::deque<TString> Names_;
    THashMap<TStringBuf, TEntry> Codecs_;
    TVector<TStringBuf> BestCodecs_;
};
