#pragma once

// The server side of the "tcp" transport (see tcp.h).

#include "library/cpp/kiv/protocol.h"

namespace NKivTCP {
    // Starts a server on every wildcard address at the location's port and
    // returns once it listens. Throws what binding or listening throws
    // (TSystemError "bind failed" for a port in use); nothing is left running then.
    NKiv::IRequesterRef CreateTcpRequester(NKiv::IOnRequest* callback, const NKiv::TParsedLocation& location);
}  // namespace NKivTCP
