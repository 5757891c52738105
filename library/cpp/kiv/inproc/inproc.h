#pragma once

// The "inproc" transport: a client and a server in one process, without any
// socket, thread or queue. ScheduleRequest calls the server's callback on the
// caller's thread; the server answers through the request, at once or later
// from any thread. Servers are known by port alone (the host is ignored).
//
//   auto server = InprocProtocol()->CreateRequester(&echo, NKiv::TParsedLocation("inproc://h:7/x"));
//   NKiv::Request(NKiv::TMessage("inproc://localhost:7/svc?id=5", "hi"));  // Service "svc", RequestId "id=5"

#include "library/cpp/kiv/protocol.h"

namespace NKiv {
    // The "inproc" protocol object, alive until exit.
    IProtocol* InprocProtocol();

    // Answers that lost the race to a reply, an error or a cancel of the same
    // request and were dropped, since the process started.
    ui64 InprocDroppedReplies() noexcept;
}  // namespace NKiv
