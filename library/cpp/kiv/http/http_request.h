#pragma once

// The incoming request of every HTTP server: an NKiv::IRequest that also
// gives the method, the headers, the body and the query string, and answers
// with a status code and extra header lines.
//
//   void OnRequest(NKiv::IRequestRef request) override {
//       auto& http = static_cast<NKiv::IHttpRequest&>(*request);
//       NKiv::IRequest::TData body(http.Body().begin(), http.Body().end());
//       http.SendReply(body, "\r\nContent-Type: text/plain", 200);
//   }

#include "library/cpp/http/io/headers.h"
#include "library/cpp/kiv/protocol.h"

namespace NKiv {
    class IHttpRequest: public IRequest {
    public:
        // An error reply: the text explaining it and extra header text.
        struct TErrorDetails {
            TString Details;
            TString Headers;
        };

        // SendReply (data, no extra headers, 200).
        void SendReply(TData& data) override { SendReply(data, TString(), 200); }
        // SendError (kind, {details, no extra headers}); `kind` is an EErrorKind.
        void SendError(i32 kind, const TString& details) override {
            SendError(static_cast<EErrorKind>(kind), TErrorDetails{details, TString()});
        }

        // Answers with `data` as the body; the caller's vector may be left
        // empty. `headers` is header text added verbatim after the built-in
        // headers, in the form of the server: the plain HTTP server's lines
        // each start with "\r\n", the HTTPS server's each end with "\r\n".
        // Header text that would end the head early or holds a bare CR, LF or
        // NUL throws, and the request stays unanswered. Later answers to an
        // answered request do nothing.
        virtual void SendReply(TData& data, const TString& headers, i32 httpCode) = 0;
        // Answers with the status code of `kind`; a kind outside the nine
        // throws. The plain HTTP server supplies the line break before
        // `error.Headers`; the HTTPS server takes them as in SendReply.
        virtual void SendError(EErrorKind kind, const TErrorDetails& error) = 0;

        virtual const THttpHeaderList& Headers() const = 0;
        virtual TStringBuf Method() const = 0;
        // The decoded body.
        virtual TStringBuf Body() const = 0;
        // The target after its first "?"; empty when it has none.
        virtual TStringBuf Cgi() const = 0;
    };

    // The status code an HTTP server sends for `kind`; throws kexception for
    // a value outside the nine kinds.
    ui32 HttpErrorCode(i32 kind);
}  // namespace NKiv
