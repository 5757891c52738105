#pragma once

// Named, stateless block codecs and the process-wide registry that finds them.
// A codec turns one whole buffer into one block and back; every codec is made
// once at load and registered under its name (and maybe aliases).
//
//   const NBlockCodecs::ICodec* codec = NBlockCodecs::CodecByName("zstd08_1");
//   TString block(codec->EncodeBound(data), '\0');
//   block.resize(codec->Encode(data, block.data()));

#include "library/cpp/blockcodecs/core/errors.h"
#include "util/generic/ptr.h"
#include "util/generic/strbuf.h"
#include "util/generic/vector.h"
#include "util/system/types.h"

namespace NBlockCodecs {
    // A block codec. All operations are const and keep no state between calls,
    // so one object serves any number of threads at once.
    class ICodec {
    public:
        ICodec() = default;
        ICodec(const ICodec&) = delete;
        ICodec& operator=(const ICodec&) = delete;
        virtual ~ICodec() = default;

        // The number of bytes `block` decodes to, read from the block itself.
        // Throws the codec's error for a block too short to tell.
        virtual ui64 DecodedSize(const TStringBuf& block) const = 0;
        // The most bytes Encode can write for an input of in.size() bytes.
        virtual ui64 EncodeBound(const TStringBuf& in) const = 0;
        // Encodes `in` into `out`, which holds at least EncodeBound(in) bytes;
        // returns the block's size.
        virtual ui64 Encode(const TStringBuf& in, void* out) const = 0;
        // The room Decode needs for `block`: DecodedSize(block), or less when
        // the block's bytes cannot expand that far in the codec's format (such
        // a block is refused by Decode, which then writes within this room).
        virtual ui64 DecodeRoom(const TStringBuf& block) const { return DecodedSize(block); }
        // Decodes `block` into `out`, which holds at least DecodeRoom(block)
        // bytes; returns the number of bytes written. On a throw `out` is partly
        // written and must be discarded.
        virtual ui64 Decode(const TStringBuf& block, void* out) const = 0;
        // The name the codec was registered under.
        virtual TStringBuf CodecName() const = 0;

        // DecodedSize, refused with a kexception above the registry's limit on
        // decoded blocks.
        ui64 CheckedDecodedSize(const TStringBuf& block) const;
    };

    // The identity codec "null": a block is the data itself, without a prefix.
    class TNullCodec: public ICodec {
    public:
        ui64 DecodedSize(const TStringBuf& block) const override { return block.size(); }
        ui64 EncodeBound(const TStringBuf& in) const override { return in.size(); }
        ui64 Encode(const TStringBuf& in, void* out) const override;
        ui64 Decode(const TStringBuf& block, void* out) const override;
        TStringBuf CodecName() const override { return "null"; }
    };

    // Registration happens during static initialization only (one unit calls
    // every family's registration in a fixed order); lookups come afterwards,
    // from any thread, without locks.

    // Takes the codec and makes it findable under its CodecName. A name seen
    // before now finds the newer codec; the older one stays owned.
    void RegisterCodec(THolder<ICodec> codec);
    // Makes `alias` find the codec that `target` finds now. Throws TNotFound,
    // leaving the registry unchanged, when `target` finds nothing.
    void RegisterAlias(TStringBuf alias, TStringBuf target);

    // The codec registered under `name` (exact bytes); throws TNotFound with
    // "can not found " name " codec" otherwise.
    const ICodec* CodecByName(TStringBuf name);
    // Every registered name and alias, "null" included, sorted by bytes. The
    // views stay valid for the life of the process.
    TVector<TStringBuf> ListCodecNames();
}  // namespace NBlockCodecs
