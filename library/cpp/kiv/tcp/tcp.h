#pragma once

// The "tcp" transport: requests over plain TCP connections in the small binary
// frames of frame.h. One process-wide client thread keeps one connection
// per destination, writes requests in batches and matches answers by request
// id; every server has a thread of its own. Both run coroutine executors.
//
//   auto server = NKiv::TcpProtocol()->CreateRequester(&echo, NKiv::TParsedLocation("tcp://localhost:8080"));
//   NKiv::THandleRef handle = NKiv::Request(NKiv::TMessage("tcp://localhost:8080/echo", "hi"));
//
// After a request has started every failure arrives as an error answer: a
// refused connection, a connection the server closed ("service close
// connection"), the client's shutdown at exit ("shutdown").

#include "library/cpp/kiv/protocol.h"

namespace NKiv {
    // The "tcp" protocol object, alive until exit.
    IProtocol* TcpProtocol();
}  // namespace NKiv
