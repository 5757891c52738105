#pragma once

// The bytes of one plain-HTTP request as a connection writes them, and the
// three builders that make them from a message.
//
//   NKiv::TMessage msg("http://h/p", "a=b");
//   auto data = NKiv::NHttp::BuildGetRequestData(msg, NKiv::TParsedLocation(msg.Addr));
//   // data->Parts == {"GET /p?a=b HTTP/1.1\r\nHost: h\r\n\r\n"}

#include "library/cpp/kiv/location.h"
#include "library/cpp/kiv/message.h"
#include "util/generic/ptr.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/generic/vector.h"

namespace NKiv::NHttp {
    struct TRequestData {
        // The head a builder wrote; empty for the full builder.
        TVector<char> Mem;
        // Keeps the message data alive while Parts view it.
        TString Data;
        // Written in order by one vectored write.
        TVector<TStringBuf> Parts;
    };

    // How a scheme connects: TCP_NODELAY, and the host resolved through the
    // DNS cache (0) or taken as a unix-domain socket path (1).
    struct TRequestSettings {
        bool NoDelay = true;
        i32 ResolverType = 0;
    };

    using TRequestBuilder = THolder<TRequestData> (*)(const TMessage& message, const TParsedLocation& location);

    // "GET /service[?data] HTTP/1.1", Host as the address spelled it, no body.
    THolder<TRequestData> BuildGetRequestData(const TMessage& message, const TParsedLocation& location);
    // "POST /service HTTP/1.1", Host, Content-Length, then the data as a second part.
    THolder<TRequestData> BuildPostRequestData(const TMessage& message, const TParsedLocation& location);
    // The data unchanged: it already is a complete request.
    THolder<TRequestData> BuildFullRequestData(const TMessage& message, const TParsedLocation& location);

    // The method of the request that `builder` makes of `message`: "GET" and
    // "POST" for the GET and POST builders, the first word of the data for
    // any other (a complete request).
    TStringBuf RequestMethod(TRequestBuilder builder, const TMessage& message) noexcept;

    // Whether a request of `method` may go out again once its connection
    // closed before any byte of the answer came (RFC 9110 9.2.2): GET, HEAD,
    // OPTIONS, PUT, DELETE, TRACE. Methods are case-sensitive.
    bool IsIdempotentMethod(TStringBuf method) noexcept;
}  // namespace NKiv::NHttp
