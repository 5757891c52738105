#pragma once

// TIBClientServer: the InfiniBand side of one Pakrel UDP host. It moves whole
// messages to other hosts over reliable connections: up to 4077 bytes inside
// one registered buffer, larger ones by one RDMA write into memory the
// receiver set aside. Connections are set up with one datagram each way over
// a datagram queue pair, then a ready message over the new connection.
//
//   auto cs = CreateIBClientServer(GetIBDevice(), GetMemPool());   // null: UDP only
//   TIntrusivePtr<IIBPeer> peer = cs->ConnectPeer(info, peerAddress, ownAddress);
//   ... cs->Step(GetCycleCount()) in the host's loop ...
//   i64 handle = cs->Send(peer.Get(), data, guid);   // -1 until the peer is connected
//
// Nothing a peer sends ends the process: a malformed or unknown message, a
// failed post or transition on a peer's connection fails that peer (its
// transfers end with Success false); what comes over the datagram queue pair
// in bad shape is dropped. Every operation runs on the host's thread.

#include <deque>

#include "library/cpp/pakrel/ib/ib_buffers.h"
#include "library/cpp/pakrel/ib/ib_mem.h"
#include "library/cpp/pakrel/v6/udp_address.h"
#include "library/cpp/pakrel/v6/udp_host.h"
#include "util/string/guid.h"

namespace NPakrel {
    // What a host publishes in its probe replies so that peers can connect.
    struct TIBConnectInfo {
        TGUID Guid;      // names the client-server
        ibv_gid Gid;     // entry 0 of the port's GID table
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
    };

    // A client-server on `port` with the memory pool `pool`; null when either
    // is null or the verbs library refuses any of its objects (UDP only).
    TIntrusivePtr<IIBClientServer> CreateIBClientServer(TIntrusivePtr<TIBPort> port, TIntrusivePtr<TIBMemPool> pool);

    namespace NPrivate {
        // The number of a peer's reliable-connection queue pair (tests).
        ui32 GetIBPeerQpn(IIBPeer* peer);
    }  // namespace NPrivate
}  // namespace NPakrel
