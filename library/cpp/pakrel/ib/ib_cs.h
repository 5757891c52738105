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
// in bad shape is dropped. The registered memory that peers' large messages
// hold until they are whole is bounded per peer and in all: a large message
// past the bounds is refused with a target of address 0, which fails that
// transfer alone (its sender sends it over UDP). Every operation runs on the
// host's thread.

#include <deque>

#include "library/cpp/pakrel/ib/ib_buffers.h"
#include "library/cpp/pakrel/ib/ib_mem.h"
#include "library/cpp/pakrel/v6/ib_interface.h"
#include "library/cpp/pakrel/v6/udp_host.h"

namespace NPakrel {
    // A client-server on `port` with the memory pool `pool`; null when either
    // is null or the verbs library refuses any of its objects (UDP only).
    TIntrusivePtr<IIBClientServer> CreateIBClientServer(TIntrusivePtr<TIBPort> port, TIntrusivePtr<TIBMemPool> pool);

    namespace NPrivate {
        // A client-server whose incoming large messages are bounded by
        // `bounds` (PerSource: per peer) (tests).
        TIntrusivePtr<IIBClientServer> CreateIBClientServer(TIntrusivePtr<TIBPort> port, TIntrusivePtr<TIBMemPool> pool,
                                                            THostBounds bounds);
        // The number of a peer's reliable-connection queue pair (tests).
        ui32 GetIBPeerQpn(IIBPeer* peer);
    }  // namespace NPrivate
}  // namespace NPakrel
