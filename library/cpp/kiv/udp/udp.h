#pragma once

// The "udp" transport: one request and one answer per datagram, without
// retransmission. A client sends a request with a random 16-byte id and waits
// for a response with the same id; one left unanswered for about two minutes
// ends with the error "request timeout".
//
//   auto server = NUdp::UdpProtocol()->CreateRequester(&echo, NKiv::TParsedLocation("udp://localhost:0/"));
//   ui16 port = NUdp::ServerPort(*server, AF_INET);
//   NKiv::Request(NKiv::TMessage("udp://127.0.0.1:<port>/echo", "hi"));   // answered by &echo

#include "library/cpp/kiv/protocol.h"
#include "library/cpp/kiv/udp/proto.h"

namespace NUdp {
    // A server: one worker per bound socket; destroying it stops them.
    class TRequester: public NKiv::IRequester, public TProtos {};

    // The "udp" protocol object, alive until exit.
    NKiv::IProtocol* UdpProtocol();

    // The port a "udp" server's socket of `family` is bound to (the kernel's
    // choice when it was asked for port 0); 0 when it has none of that family.
    ui16 ServerPort(const NKiv::IRequester& server, int family);

    // The process's client workers, one per address family, bound to one
    // random port in 5000..5999 on first use. A bind failure throws TBindError
    // and the next use tries another port.
    TProtos* ClientProtos();
}  // namespace NUdp
