#pragma once

// The resolver thread: resolves names one after another for callers that
// wait on an event meanwhile.
//
//   TNetworkAddress addr = NDns::ResolveInResolverThread("localhost", 80);

#include "util/generic/string.h"
#include "util/network/socket.h"

namespace NDns {
    // Resolves `host` and `port` on the resolver thread, starting it on first
    // use. Throws what the resolution threw there, or TNetworkResolutionError
    // ": resolver down" when the thread stopped before answering.
    TNetworkAddress ResolveInResolverThread(const TString& host, ui16 port);
}  // namespace NDns
