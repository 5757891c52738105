#pragma once

// The records of one client request: the message sent, the answer and its error.
//
//   NKiv::TMessage message("inproc://localhost:5/echo", "payload");
//   NKiv::THandleRef handle = NKiv::Request(message);

#include <utility>

#include "library/cpp/http/io/headers.h"
#include "util/generic/ptr.h"
#include "util/generic/string.h"
#include "util/system/types.h"

namespace NKiv {
    // A request: the address scheme://host[:port]/service and the payload.
    struct TMessage {
        TMessage() = default;
        TMessage(TString addr, TString data) noexcept : Addr(std::move(addr)), Data(std::move(data)) {}

        TString Addr;
        TString Data;
        // The largest answer body the caller takes, in bytes, counted with the
        // transfer coding removed and again after content decoding; 0 leaves
        // only the transport's own bounds. The HTTP and HTTPS transports stop
        // reading a larger answer and fail it with AnswerTooLargeText().
        ui64 MaxAnswerBytes = 0;
    };

    // Why a request failed. Failures after a request has started never throw:
    // they arrive as this record inside the answer.
    struct TResponseError {
        enum EType : i32 {
            Failed = 0,
            Cancelled = 1,
            ProtocolSpecific = 2,
        };

        i32 Type = Failed;
        // Protocol-specific, 0 unless a transport sets one.
        i32 Code = 0;
        TString Text;
        // The error number of a failed connect; 0 otherwise.
        i32 SystemCode = 0;
    };

    // The answer to one request, owned by one holder at a time (the handle,
    // then the waiting caller).
    struct TResponse {
        // A copy of the request.
        TMessage Request;
        // Empty for errors.
        TString Data;
        // Microseconds from the handle's start to the answer; 0 when the clock
        // did not move forward.
        ui64 Duration = 0;
        // The status line of an HTTP answer; empty for other transports.
        TString FirstLine;
        THttpHeaderList Headers;
        // Set exactly when the request failed.
        THolder<TResponseError> Error;
    };

    using TResponseRef = THolder<TResponse>;

    // The one process-wide empty header list: answers without headers copy it.
    // It is never destroyed, so an answer built while the process exits can use it.
    const THttpHeaderList& EmptyHeadersInstance() noexcept;

    // Texts of the errors the library makes itself. Like the empty header list
    // they outlive the at-exit registry.
    const TString& ServiceFailedText() noexcept;  // "service status: failed"
    const TString& CanceledText() noexcept;       // "canceled"
    const TString& EmptyReplyText() noexcept;     // "empty reply"
    const TString& AnswerTooLargeText() noexcept; // "answer too large"

    // Now in microseconds on the deadline clock (util/system/deadline_clock.h):
    // the wall clock at the process's first reading, then the monotonic clock.
    ui64 NowMicroSeconds() noexcept;
}  // namespace NKiv
