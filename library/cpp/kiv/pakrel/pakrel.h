#pragma once

// The "pakrel" transport: requests over the UDP-HTTP requester of the Pakrel
// UDP host. Clients share a process-wide bus of four requesters, picked by
// destination host; a server is one requester on the listen port.
//
//   auto server = NPakRel::PakrelProtocol()->CreateRequester(&callback, NKiv::TParsedLocation("pakrel://*:0"));
//   NKiv::THandleRef handle = NKiv::Request(NKiv::TMessage("pakrel://localhost:" + port + "/svc", "hi"));

#include <netdb.h>

#include "library/cpp/kiv/protocol.h"
#include "library/cpp/pakrel/v6/udp_address.h"

namespace NPakRel {
    // The "pakrel" protocol object, alive until exit.
    NKiv::IProtocol* PakrelProtocol();

    // The bound port of a server made by the protocol; 0 for any other requester.
    int ServerPort(const NKiv::IRequester& server);

    namespace NPrivate {
        // The bus slot (of four) that serves a destination host id.
        inline size_t SlotOf(ui64 hostId) noexcept { return static_cast<size_t>(hostId % 4); }
        // The first IPv6 entry of the list, else the first IPv4 entry; false when neither is there.
        bool PickAddress(const addrinfo* list, NPakrel::TUdpAddress* out) noexcept;
        // When a host last acknowledged a delivery (NowMicroSeconds), 0 for never.
        ui64 LastAckTime(ui64 hostId);
        void SetLastAckTime(ui64 hostId, ui64 microseconds);
        // Requests a server tracks for cancels (tests).
        size_t CancelFlagCount(const NKiv::IRequester& server);
    }  // namespace NPrivate
}  // namespace NPakRel
