#pragma once

// The server side of "pakrel": one requester on the listen port handing
// requests to the caller's callback, one at a time, on its worker thread.

#include "library/cpp/kiv/protocol.h"

namespace NPakRel {
    // Throws "pakrel can't bind port=" + port when the port cannot be had.
    NKiv::IRequesterRef CreateServer(NKiv::IOnRequest* callback, const NKiv::TParsedLocation& location);
}  // namespace NPakRel
