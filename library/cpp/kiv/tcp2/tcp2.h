#pragma once

// The "tcp2" transport: many requests multiplexed over one TCP connection per
// peer, answered in any order, driven by the asynchronous I/O executors.
//
//   auto server = NKivTcp2::Tcp2Protocol()->CreateRequester(&echo, NKiv::TParsedLocation("tcp2://*:8080"));
//   NKiv::THandleRef handle = NKiv::Request(NKiv::TMessage("tcp2://localhost:8080/echo", "hi"));
//   NKivTcp2::Tcp2Protocol()->SetOption("ConnectTimeout", "250ms");

#include "library/cpp/kiv/protocol.h"

namespace NKivTcp2 {
    // The "tcp2" protocol object, alive until exit.
    NKiv::IProtocol* Tcp2Protocol();
}  // namespace NKivTcp2
