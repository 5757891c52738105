#pragma once

// The client side of "tcp2": one connection per resolved address carries every
// request to it; requests are written in batches, directly from the calling
// thread when possible, and answered in whatever order responses arrive.

#include "library/cpp/kiv/protocol.h"

namespace NKivTcp2 {
    // Starts a request on the process-wide client (made on first use). Throws
    // for a host that does not resolve, a bad port, or a message the format
    // cannot carry; every later failure is the answer's error.
    NKiv::THandleRef ScheduleClientRequest(const NKiv::TMessage& message, NKiv::IAnswerCallback* callback,
                                           const NKiv::TServiceStatRef& stat);
}  // namespace NKivTcp2
