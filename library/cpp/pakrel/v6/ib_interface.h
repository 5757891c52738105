#pragma once

// What a UDP host sees of its InfiniBand side: the client-server that moves
// priority-1 messages to peers with a connection, and its peers. The
// implementation (library/cpp/pakrel/ib) is made by whoever makes the host.

#include "library/cpp/pakrel/v6/data_packet.h"
#include "library/cpp/pakrel/v6/udp_address.h"
#include "library/cpp/pakrel/v6/udp_request.h"
#include "util/generic/ptr.h"
#include "util/generic/refcount.h"
#include "util/string/guid.h"

namespace NPakrel {
    // What a host publishes in its probe replies so that peers can connect.
    struct TIBConnectInfo {
        TGUID Guid;      // names the client-server
        ui8 Gid[16];     // entry 0 of the port's GID table
        i32 Lid = 0;     // the port's LID
        i32 Qpn = 0;     // the datagram queue pair
    };
    static_assert(sizeof(TIBConnectInfo) == 40);

    struct TIBSendResult {
        i64 Handle = 0;
        bool Success = false;
    };

    class IIBPeer: public TThrRefBase {
    public:
        enum EState { Connecting = 0, Connected = 1, Failed = 2 };

        virtual int GetState() = 0;
    };

    class IIBClientServer: public TThrRefBase {
    public:
        // The oldest message received; null when none.
        virtual THolder<TUdpRequest> NextRequest() = 0;
        // Starts or queues the transfer of `data` and returns its handle (2, 3,
        // ...); -1 when the peer is null or not connected. The data stays the
        // caller's and unchanged until the handle's result is reported.
        virtual i64 Send(IIBPeer* peer, TDataPacket* data, const TGUID& guid) = 0;
        // Moves the oldest send result to `out`; false when there is none.
        virtual bool GetSendResult(TIBSendResult* out) = 0;
        // All pending work; whether anything happened. `now` is the caller's
        // cycle count, kept as the last sign of life of peers heard from.
        virtual bool Step(ui64 now) = 0;
        // The peer at `peerAddress`, existing or new (then a connect request
        // goes out). `ownAddress` is this host as the peer sees it. Null when
        // the connection's objects cannot be made.
        virtual TIntrusivePtr<IIBPeer> ConnectPeer(const TIBConnectInfo& info, const TUdpAddress& peerAddress,
                                                   const TUdpAddress& ownAddress) = 0;
        virtual const TIBConnectInfo& GetConnectInfo() = 0;
        // The caller is about to free every message it handed to Send: those
        // still queued are dropped, and this returns once the copy thread
        // reads none of them. The transfers never report a result.
        virtual void ForgetSends() = 0;
    };
}  // namespace NPakrel
