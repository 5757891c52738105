#pragma once

// The client side of "pakrel": the handle and the process-wide bus.

#include "library/cpp/kiv/handle.h"
#include "library/cpp/kiv/protocol.h"

namespace NPakRel {
    // Sends `message` through the bus (built on first use) and returns its handle.
    NKiv::THandleRef ScheduleRequest(const NKiv::TMessage& message, NKiv::IAnswerCallback* callback,
                                     const NKiv::TServiceStatRef& stat);
}  // namespace NPakRel
