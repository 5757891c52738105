#pragma once

// The texts of the HTTPS server's answers: the reply head, the content
// encoding chosen for a client and the idle wait between requests of a
// connection. Gzip bodies, reason phrases and the check of extra header
// lines are the plain HTTP server's (library/cpp/kiv/http/server_reply.h).
//
//   TString head = ReplyHead({.Code = 200, .BodySize = 5});
//   // "HTTP/1.1 200 Ok\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\n"

#include "library/cpp/http/io/headers.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"

namespace NKiv::NHttps {
    // The fixed answer to a request dropped without a reply.
    inline constexpr TStringBuf DroppedRequestAnswer = "HTTP/1.1 503 Service unavailable\r\nContent-Length: 0\r\n\r\n";

    // The status text of error kind 0 to 8 ("404 Not found"); throws
    // kexception "unknow type of error" for any other kind.
    TStringBuf ErrorKindStatus(i32 kind);

    struct TReplyHead {
        i32 Code = 0;          // the status code; 0 for none
        bool IsError = false;  // with Code 0: the status of ErrorKind
        i32 ErrorKind = 0;
        TStringBuf Encoding;   // the Content-Encoding, empty for none
        ui64 BodySize = 0;
        TStringBuf Headers;    // extra lines, each ending with "\r\n"
        bool KeepAlive = true;
    };

    // "HTTP/1.1 <status>\r\n", Content-Encoding, Connection, Content-Length,
    // the extra lines, "\r\n". The status is the table's for a known code,
    // "<code> Unknown HTTP code" for another, the error kind's, or "200 Ok".
    TString ReplyHead(const TReplyHead& head);

    // The reply encoding of a request: the first registered content encoding
    // that Accept-Encoding lists with a non-zero q ("*" stands for every one
    // not listed), else "identity".
    TString ChooseEncoding(const THttpHeaderList& headers);

    // The wait for a connection's next request in seconds, by the count of
    // open server connections: 120 up to the soft limit, shrinking linearly
    // to 10 towards the hard limit.
    ui32 IdleWaitSeconds(ui64 count, ui64 soft = 10000, ui64 hard = 15000, ui32 max = 120, ui32 min = 10) noexcept;
}  // namespace NKiv::NHttps
