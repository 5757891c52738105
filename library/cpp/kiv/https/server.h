#pragma once

// The HTTPS server of the "https", "posts" and "fulls" schemes: one thread
// with one coroutine executor accepts TLS connections on a port of every
// interface and hands each request to the caller's callback as a TRequest,
// which is answered once, from any thread.
//
//   NKiv::IRequesterRef server = NKiv::ProtocolFactory()->Protocol("https")->CreateRequester(
//       &callback, NKiv::TParsedLocation("https://cert=s.pem;key=s.key@localhost:8443/"));
//   ... callback.OnRequest(request): request->SendReply(body) ...
//   server.Reset();   // stops the thread
//
// Every step of a connection has a deadline: the handshake, the reading of
// one request, each reply write (10 seconds each), and the wait for the next
// request (120 seconds, shorter when the process holds many connections).

#include <atomic>

#include "library/cpp/coroutine/engine/impl.h"
#include "library/cpp/coroutine/listener/listen.h"
#include "library/cpp/http/io/headers.h"
#include "library/cpp/http/misc/parsed_request.h"
#include "library/cpp/kiv/http/http_request.h"
#include "library/cpp/kiv/https/stream.h"
#include "library/cpp/kiv/location.h"
#include "library/cpp/kiv/protocol.h"
#include "util/generic/ptr.h"
#include "util/generic/vector.h"
#include "util/system/thread.h"

namespace NKiv::NHttps {
    // The limits shared by every HTTPS server of the process.
    struct THttpsServerSettings {
        ui64 Soft = 10000;
        ui64 Hard = 15000;
        // Open server connections of all HTTPS servers.
        std::atomic<ui64> Count{0};
        ui32 KeepAliveMax = 120;
        ui32 KeepAliveMin = 10;
        // The deadline of a handshake, of reading one request and of one reply
        // write, in microseconds; tests shorten it.
        std::atomic<ui64> StepTimeout{10000000};
    };
    THttpsServerSettings* HttpsServerSettings();

    // A server context for TLS 1.2 (forward-secret suites only) and later,
    // with the certificate and key of the location's user information
    // ("cert=...;key=...", percent-decoded). Throws TSslException "no
    // certificate or private key is specified for server" without them, or
    // OpenSSL's account of a file it refuses.
    class TSslCtxServer: public TSslCtx {
    public:
        explicit TSslCtxServer(const TParsedLocation& location);
    };

    class TServer: public IRequester, public TContListener::ICallBack {
    public:
        class TConnection;
        class TRequest;
        class TJobsQueue;

        // Listening when it returns. Throws for a bad certificate, key or port.
        TServer(IOnRequest* callback, const TParsedLocation& location);
        // Stops the thread; connections of unanswered requests close when those end.
        ~TServer() override;

        void OnAcceptFull(const TContListener::TAcceptedSocket& accepted) override;
        void OnError() override;

        TSslCtxServer& Context() noexcept { return Context_; }
        IOnRequest* Callback() const noexcept { return Cb_; }

    private:
        IOnRequest* const Cb_;
        TContExecutor E_;
        THolder<TContListener> Listener_;
        TIntrusivePtr<TJobsQueue> JobsQueue_;
        TSslCtxServer Context_;
        THolder<TThread> Thread_;
    };

    // One request as the callback sees it. Answered by the first SendReply
    // or SendError; destroyed unanswered, it answers 503.
    //
    // Extra header text of this server is whole lines, each ending with
    // "\r\n" ("X-A: 1\r\nX-B: 2\r\n"), for replies and error replies alike;
    // text that is not, or that would end the head early, throws and leaves
    // the request unanswered.
    class TServer::TRequest: public IHttpRequest {
    public:
        TRequest(TIntrusivePtr<TConnection> connection, const TString& firstLine, const THttpHeaderList& headers,
                 TString body, bool post);
        ~TRequest() override;

        TStringBuf Scheme() const override { return "https"; }
        TString RemoteHost() const override { return RemoteHost_; }
        // The target's path without its first character.
        TStringBuf Service() const override;
        // The body of a P-method (POST, PUT, PATCH), else the query.
        TStringBuf Data() const override { return Post_ ? TStringBuf(Body_) : Cgi_; }
        TStringBuf RequestId() const override { return TStringBuf(); }
        // The client has closed its side; false once answered.
        bool Canceled() const override;
        using IHttpRequest::SendError;
        using IHttpRequest::SendReply;

        // Answers with `data` (taken) and the status code. The body is sent
        // gzipped when the client accepts that first and it gets no larger.
        void SendReply(TData& data, const TString& headers, i32 code) override;
        // Answers with the status of the kind and an empty body; the details
        // are not sent. Another kind throws and leaves the request unanswered.
        void SendError(EErrorKind kind, const TErrorDetails& error) override;

        const THttpHeaderList& Headers() const override { return Headers_; }
        TStringBuf Method() const override { return Line_.Method; }
        TStringBuf Body() const override { return Post_ ? TStringBuf(Body_) : TStringBuf(); }
        TStringBuf Cgi() const override { return Cgi_; }
        const TString& Encoding() const noexcept { return Encoding_; }

    private:
        void Answer(TString bytes);

        TIntrusivePtr<TConnection> Conn_;
        const TString FirstLine_;
        TString Encoding_;
        TString RemoteHost_;
        const THttpHeaderList Headers_;
        TParsedRequestLine Line_;
        TStringBuf Service_;
        TStringBuf Cgi_;
        const TString Body_;
        const bool Post_;
    };
}  // namespace NKiv::NHttps
