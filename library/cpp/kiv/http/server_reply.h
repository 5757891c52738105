#pragma once

// The texts of an HTTP server's replies: the encoding chosen for a client,
// a reply head with its body, an error reply, gzip bodies and the checks of
// the extra header text a caller adds. The HTTPS server shares the parts its
// replies have in common with these.
//
//   TString encoding = ChooseReplyEncoding(parser.AcceptedEncodings());   // "gzip" or ""
//   THolder<TReplyBuffers> reply = FormatReply(body, encoding, parser.Version(), "", 200, false);
//   socket.AsyncWrite(std::move(reply), ...);

#include "library/cpp/coroutine/engine/network.h"
#include "library/cpp/http/push_parser/http_parser.h"
#include "library/cpp/kiv/asio/tcp_socket.h"
#include "library/cpp/kiv/protocol.h"
#include "util/generic/hash_set.h"
#include "util/generic/ptr.h"
#include "util/generic/string.h"

namespace NKiv::NHttp {
    // A reply as a head text and a body, written as one I/O vector.
    class TReplyBuffers final: public NAsio::TTcpSocket::IBuffers {
    public:
        // Takes the contents of `body`, leaving it empty.
        TReplyBuffers(TString head, IRequest::TData& body);
        explicit TReplyBuffers(TString text);

        TIoVector* GetIOvec() override { return &Vector_; }
        const TString& Head() const noexcept { return Head_; }
        const IRequest::TData& Body() const noexcept { return Body_; }

    private:
        void Point() noexcept;

        TString Head_;
        IRequest::TData Body_;
        TIoVectorPart Parts_[2];
        TIoVector Vector_;
    };

    // The interim answer to a request that asks for leave to send its body
    // ("Expect: 100-continue").
    inline constexpr TStringBuf ContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

    // The encoding of replies to a client that accepts `accepted`: "gzip"
    // for "*", else the first of the server's list ("gzip", "deflate", "br",
    // "x-gzip", "x-deflate", "k-lzo", "k-lzf", "k-lzq", "k-bzip2", "k-lzma")
    // the client accepts, else empty. Only "gzip" is ever applied.
    TString ChooseReplyEncoding(const THashSet<TString>& accepted);

    // Replaces `body` with its gzip form when that is no larger; false (and
    // `body` unchanged) otherwise. Never allocates more than the body's size.
    bool GzipIfNoLarger(IRequest::TData& body);

    // The reason phrase of a status code: "Ok" for 200, "Unknown HTTP code"
    // for a code without one.
    TStringBuf ReasonPhrase(i32 code) noexcept;

    // A reply: status line of HTTP/1.0 for a request of `version` 1.0, else
    // of HTTP/1.1; Content-Encoding when the body was gzipped (encoding
    // "gzip", 24 bytes or more, and smaller once compressed), Content-Length,
    // "Connection: close" when `close`, else "Connection: Keep-Alive", then
    // `headers` verbatim. Takes the contents of `body`. `headOnly`: the reply
    // to HEAD, whose head is the same (Content-Length included) but which
    // carries no body.
    THolder<TReplyBuffers> FormatReply(IRequest::TData& body, TStringBuf encoding, const THttpVersion& version,
                                       TStringBuf headers, i32 code, bool close, bool headOnly);

    // An error reply, of the status line of FormatReply: the details are the
    // reason phrase (bytes outside 0x20 to 0x7E as ".") unless
    // `detailsAsBody`, in which case they are the body (but for `headOnly`,
    // as in FormatReply); "Connection: close" when `close`, else
    // "Connection: Keep-Alive" to HTTP/1.0 alone; `headers` gets "\r\n" put
    // before it.
    TString FormatErrorReply(ui32 code, TStringBuf details, const THttpVersion& version, TStringBuf headers,
                             bool close, bool detailsAsBody, bool headOnly);

    // What a server answers before it closes a connection whose request it
    // cannot take: 505 for another major version, 400 for a malformed
    // version, 415 with "Accept-Encoding" and the codings it reads (one
    // header line without its line end, in `Header`) for content of a
    // coding it cannot decode. A code of 0: the connection closes without
    // a word. Reads the failure being handled: call inside a catch.
    struct TRefusal {
        ui32 Code = 0;
        TString Header;
    };
    TRefusal RefusalOfCurrentFailure();

    // Throws kexception when extra header text would end the head early (an
    // empty line) or holds a bare CR, a bare LF or a NUL. `separatorSupplied`:
    // the text goes after a line break of the server's own (error replies),
    // so it may not start with one.
    void CheckReplyHeaderText(TStringBuf headers, bool separatorSupplied);
    // The same for header text that is whole lines, each ending with "\r\n",
    // written right after the server's own lines ("X-A: 1\r\nX-B: 2\r\n").
    void CheckReplyHeaderLines(TStringBuf headers);
}  // namespace NKiv::NHttp
