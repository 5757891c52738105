#pragma once

// Request: the client entry point of the request library.
//
//   NKiv::THandleRef handle = NKiv::Request(NKiv::TMessage("inproc://localhost:5/echo", "hi"));
//   NKiv::TResponseRef answer;
//   if (handle->Wait(answer, NKiv::DeadlineAfter(3000000)) && answer && !answer->Error) { ... }

#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/handle.h"
#include "library/cpp/kiv/message.h"
#include "library/cpp/kiv/protocol.h"

namespace NKiv {
    // The scheme of an address: the text before its first ':', all of it
    // when there is none.
    TStringBuf SchemeOf(TStringBuf addr) noexcept;

    // Sends `message` through the transport of its address's scheme and returns
    // the handle to wait on. Throws what the factory or the transport finds
    // while starting ("unsupported scheme " + scheme, for one); every later
    // failure arrives as the answer's error. While the failure threshold is
    // set and the address has failed that often, answers at once with
    // "service status: failed" and lets a probe through now and then.
    THandleRef Request(const TMessage& message);
}  // namespace NKiv
