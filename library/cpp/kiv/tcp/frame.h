#pragma once

// The two frames of the "tcp" transport. Every integer is unsigned 32-bit
// little-endian.
//
//   request:  L = 20 + S + D | request id (16) | S | service (S) | data (D)
//   response: L = 16 + D     | request id (16) | data (D)
//
//   TVector<char> payload;
//   while (NKivTCP::ReadFramePayload(in, payload)) {
//       const NKivTCP::TRequestView request = NKivTCP::ParseRequestPayload(payload);
//   }
//
// The length fields come from the peer: nothing is allocated on their word,
// a payload grows only as its bytes arrive.

#include "library/cpp/kiv/little_endian.h"
#include "util/generic/strbuf.h"
#include "util/generic/vector.h"
#include "util/stream/input.h"
#include "util/system/types.h"

namespace NKivTCP {
    inline constexpr size_t RequestIdSize = 16;
    // L, id and S.
    inline constexpr size_t RequestHeaderSize = 24;
    // L and id.
    inline constexpr size_t ResponseHeaderSize = 20;
    // The largest payload either side sends or accepts. Larger length fields
    // are refused before anything is read behind them.
    inline constexpr size_t MaxPayloadLength = size_t(1) << 30;

    // The payload of a request frame split into its fields (views into it).
    struct TRequestView {
        TStringBuf RequestId;
        TStringBuf Service;
        TStringBuf Data;
    };

    // The payload of a response frame split into its fields.
    struct TResponseView {
        TStringBuf RequestId;
        TStringBuf Data;
    };

    using NKiv::ReadLE32;
    using NKiv::WriteLE32;

    // The first 8 id bytes as a little-endian number: the client matches
    // answers by them.
    ui64 RequestIdKey(TStringBuf requestId) noexcept;

    // The payload length L of a request with these parts. Throws kexception
    // "request too large" above MaxPayloadLength.
    ui32 RequestPayloadLength(size_t serviceSize, size_t dataSize);

    // Reads one frame's length field and then its L payload bytes into
    // `payload`. False when the stream ends before the first byte of the
    // length (the peer closed between frames). Throws TLoadEOF when it ends
    // inside the frame, kexception "frame too large" for an L above
    // MaxPayloadLength. The payload's memory grows with the bytes read, never
    // ahead of them by more than a fixed step, whatever L says.
    bool ReadFramePayload(IInputStream& in, TVector<char>& payload);

    // Splits a request payload. Throws kexception "invalid request (service len)"
    // when it is shorter than 20 bytes or its service runs past its end.
    TRequestView ParseRequestPayload(TStringBuf payload);

    // Splits a response payload. Throws kexception "invalid response (length)"
    // when it is shorter than the 16 id bytes.
    TResponseView ParseResponsePayload(TStringBuf payload);
}  // namespace NKivTCP
