#pragma once

// The payloads two UDP-HTTP requesters exchange, one per host transfer: a
// type byte, then the fields of that type (i32 little-endian lengths, GUIDs as
// four little-endian words). Requests and responses of more than 1000 bytes to
// a peer on this machine carry their data in a shared-memory segment instead.
//
//   TPayload p = BuildRequest(peer, "/svc", data);
//   host->Send(peer, std::move(p.Packet), p.Checksum, &id, 1);

#include "library/cpp/pakrel/udp_http/records.h"
#include "library/cpp/pakrel/v6/data_packet.h"
#include "util/generic/exception.h"

namespace NKivPakrel {
    enum EPayloadType : ui8 {
        PKT_REQUEST = 0,
        PKT_PING = 1,
        PKT_PING_RESPONSE = 2,
        PKT_RESPONSE = 3,
        PKT_LOCAL_REQUEST = 4,
        PKT_LOCAL_RESPONSE = 5,
        PKT_CANCEL = 6,
    };

    // Request data must be smaller, response data at most this large.
    inline constexpr ui64 MaxPayloadData = 0x70000000;
    // Data above this many bytes to a local peer goes in a segment.
    inline constexpr size_t MaxInlineLocalData = 1000;

    // Data too large for one payload.
    class TPayloadTooLarge: public kexception {};

    // A payload ready for the host, with the data checksum of its blocks.
    struct TPayload {
        THolder<NPakrel::TDataPacket> Packet;
        ui32 Checksum = 0;
    };

    // Throw TPayloadTooLarge for data the payloads cannot carry.
    void CheckRequestSize(ui64 size);
    void CheckResponseSize(ui64 size);

    // The folded word sum of response data (no complement); 0 for none.
    ui32 DataSum(const void* data, size_t size) noexcept;

    // Type 4 when the data is above 1000 bytes, the peer is on this machine
    // and a segment can be made; else type 0, the data referenced, not copied.
    TPayload BuildRequest(const NPakrel::TUdpAddress& peer, const TString& url, const TString& data);
    // Type 5 under the same rule, else type 3 with the vector moved in; the
    // checksum adds `dataSum` instead of reading the data again.
    TPayload BuildResponse(const NPakrel::TUdpAddress& peer, const TGUID& reqId, TVector<char>&& data, ui32 dataSum);
    TPayload BuildPing(const TGUID& reqId);
    TPayload BuildPingResponse(const TGUID& reqId, bool known);
    TPayload BuildCancel(const TGUID& reqId);

    namespace NPrivate {
        // Whether data for a peer on this machine may go in a segment (on by
        // default; benchmarks turn it off to time the network form).
        void SetSegmentsAllowed(bool allowed) noexcept;
    }  // namespace NPrivate

    // Reads the type byte (0 when the payload is empty).
    ui8 ReadPayloadType(NPakrel::TBlockChainReader& reader) noexcept;
    TGUID ReadGuid(NPakrel::TBlockChainReader& reader) noexcept;

    // Reads the rest of a request payload of type 0 or 4 (the type byte was
    // read). A malformed one (lengths beyond the payload or negative, type 4
    // without a segment) gives an empty url and data.
    void ReadRequest(ui8 type, NPakrel::TBlockChainReader& reader, const NPakrel::TDataPacket& packet,
                     TString* url, TVector<char>* data);

    // The result of a request. With `response` (a type 3 or 5 payload) and
    // Answered, the data is read from it; a response that does not hold what
    // it states becomes Failed "malformed response". Without an error text a
    // failure reads "request failed" and a cancel "request cancelled".
    THolder<TUdpRequestResult> MakeRequestResult(const NPakrel::TDataPacket* response, const TGUID& reqId,
                                                 const NPakrel::TUdpAddress& peer, int ok,
                                                 const char* error = nullptr);
}  // namespace NKivPakrel
