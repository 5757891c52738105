/*
 * Each constructor streams its message into the exception as it is built, so a location added at
 * the throw site follows the text.
 */
#include "library/cpp/blockcodecs/core/errors.h"

namespace NBlockCodecs {
    TCompressError::TCompressError(int code) {
        *this << "cannot compress (errcode " << code << ")";
    }

    TDecompressError::TDecompressError(int code) {
        *this << "cannot decompress (errcode " << code << ")";
    }

    TDecompressError::TDecompressError(ui64 expected, ui64 got) {
        *this << "broken input (expected len: " << expected << ", got: " << got << ")";
    }
}  // namespace NBlockCodecs
