#pragma once

// The server side of "tcp2": listens on every local address of the port,
// accepts on an executor of its own, serves each connection on an executor of
// its pool and hands every request to the callback. Replies are written in
// batches, directly from the replying thread when possible. Destroying the
// requester stops everything; replies made after that are dropped.

#include "library/cpp/kiv/protocol.h"

namespace NKivTcp2 {
    // Throws TSystemError when binding or listening fails.
    NKiv::IRequesterRef CreateServer(NKiv::IOnRequest* callback, const NKiv::TParsedLocation& location);
}  // namespace NKivTcp2
