#pragma once

// ConvertToFullRequest: turns a query or form message into a complete HTTP
// request text under the matching "full" scheme, which the transports send
// unchanged.
//
//   NKiv::TMessage msg("post://host:8080/validate/x", "");
//   ConvertToFullRequest(msg, "X-Id: 1", "a=b", "application/x-www-form-urlencoded");
//   // msg.Addr == "full://host:8080/validate/x", msg.Data == "POST /validate/x HTTP/1.1\r\n..."

#include "library/cpp/kiv/message.h"
#include "util/generic/strbuf.h"

namespace NKiv {
    // Builds "POST /" + service [+ "?" + query] + " HTTP/1.1", the Host line
    // (unless headers carry one), the caller's header lines (one per line
    // feed; empty lines and Content-Length lines dropped), and for a body the
    // Content-Type and Content-Length lines and the body. Accepts the schemes
    // "http", "http+unix", "http2", "https", "post", "post+unix", "post2",
    // "posts". Returns false and leaves msg untouched for any other scheme,
    // for a form message with both data and content, and when the service,
    // the query, the host, the port, the content type or a header line holds
    // a CR, LF or NUL byte (they would split the request).
    bool ConvertToFullRequest(TMessage& msg, TStringBuf headers, TStringBuf content, TStringBuf contentType);
}  // namespace NKiv
