#pragma once

// The errors every block codec throws. Library failures carry their code and
// write their text before the throw site's location:
//
//   throw TThrowLocation{"library/cpp/blockcodecs/codecs/zlib/zlib", 43} + TDecompressError(ret);
//   // "cannot decompress (errcode -3)library/cpp/blockcodecs/codecs/zlib/zlib:43: "
//
// Malformed blocks (TDataError) and unknown names (TNotFound) start with the
// location and get their text appended.

#include "util/generic/exception.h"
#include "util/system/types.h"

namespace NBlockCodecs {
    // Base of every codec error; never thrown by itself.
    class TCodecError: public kexception {};

    // A block that cannot be what a codec wrote.
    class TDataError: public TCodecError {};

    // The library failed while encoding.
    class TCompressError: public TDataError {
    public:
        // "cannot compress (errcode " code ")"
        explicit TCompressError(int code);
    };

    // The library failed while decoding, or the block decoded to another length.
    class TDecompressError: public TDataError {
    public:
        // "cannot decompress (errcode " code ")"
        explicit TDecompressError(int code);
        // "broken input (expected len: " expected ", got: " got ")"
        TDecompressError(ui64 expected, ui64 got);
    };

    // A codec name that is not registered.
    class TNotFound: public TCodecError {};
}  // namespace NBlockCodecs
