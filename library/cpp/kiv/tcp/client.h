#pragma once

// The client side of the "tcp" transport (see tcp.h).

#include "library/cpp/kiv/protocol.h"

namespace NKivTCP {
    // Starts a request on the process-wide client, made on first use. Throws
    // what parsing and resolving the address throw, and kexception "request
    // too large" for a frame above the limit; every later failure is an error
    // answer.
    NKiv::THandleRef ScheduleTcpRequest(const NKiv::TMessage& message, NKiv::IAnswerCallback* callback,
                                        const NKiv::TServiceStatRef& stat);
}  // namespace NKivTCP
