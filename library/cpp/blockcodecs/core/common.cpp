/*
 * Rejects any block shorter than the 8-byte length prefix with a located TDataError, before the
 * prefix is read.
 */
#include "library/cpp/blockcodecs/core/common.h"

namespace NBlockCodecs {
    void CheckBlockSize(ui64 size) {
        if (size < BlockPrefixSize) {
            throw TThrowLocation{"library/cpp/blockcodecs/core/common", 67} + TDataError() << "too small input";
        }
    }
}  // namespace NBlockCodecs
