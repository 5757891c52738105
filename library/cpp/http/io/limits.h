#pragma once

// Bounds on what a peer may make the HTTP readers hold. Both the push parser
// and THttpInput refuse a message over a bound with THttpParseException as
// soon as the claim is read, before any byte of the claimed size arrives.

#include "util/system/types.h"

namespace NHttpLimits {
    // The first line plus the header block, line ends included.
    inline constexpr ui64 MaxHeaderBytes = 64 << 10;
    // The body with the transfer coding removed.
    inline constexpr ui64 MaxBodyBytes = ui64(1) << 30;
    // The body after content decoding.
    inline constexpr ui64 MaxDecodedBodyBytes = ui64(1) << 30;
}  // namespace NHttpLimits
