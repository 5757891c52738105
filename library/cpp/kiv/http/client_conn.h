#pragma once

// THttpConn: one client connection of the plain-HTTP schemes, bound to one
// loop of the connection manager, on which all its completions run. It carries
// at most one request at a time: connects, writes the request, reads the
// response with the push parser, answers the request, and after a keep-alive
// response waits in the manager's idle cache, still watching its socket.

#include <atomic>

#include "library/cpp/http/push_parser/http_parser.h"
#include "library/cpp/kiv/asio/tcp_socket.h"
#include "library/cpp/kiv/http/client_request.h"
#include "util/generic/refcount.h"
#include "util/system/spinlock.h"

namespace NKiv::NHttp {
    // The write buffers of one request: its bytes and the write cursor.
    class THttpRequestBuffers: public NAsio::TTcpSocket::IBuffers {
    public:
        explicit THttpRequestBuffers(THolder<TRequestData> data);
        TIoVector* GetIOvec() override { return &Cursor_; }

    private:
        THolder<TRequestData> Data_;
        TVector<TIoVectorPart> Parts_;
        TIoVector Cursor_;
    };

    class THttpConn: public TThrRefBase {
    public:
        // Throws kexception "can't create connection with shutdowned service"
        // once the manager is shutting down.
        static THttpConnRef Create(NAsio::TIOService& service);

        explicit THttpConn(NAsio::TIOService& service);
        ~THttpConn() override;

        // Connects for `request`; after `slowDelay` microseconds without an
        // answer the request gets a second attempt while this one goes on for
        // the rest of ConnectTimeout.
        void StartConnect(THttpRequestRef request, const TEndpoint& endpoint, ui64 addrId, ui64 slowDelay);
        // Carries `request` on this idle connection, writing from the calling thread.
        void Reuse(THttpRequestRef request);

        // Marks the connection closed and answers its request with `text`.
        // `lost`: the peer closed or reset the connection; a request that went
        // out on it from the cache and has no byte of its answer may then go
        // out again (THttpRequest::RetryOnNewConnection) instead.
        void OnError(const TString& text, bool lost = false);
        // OnError with the text of an error number; EPIPE, ECONNRESET and
        // ECONNABORTED are losses.
        void OnErrorCode(int code);
        // Answers the carried request "request canceled".
        void OnCanceled();
        // Closes once: answers as OnCanceled and cancels the socket's operations.
        void Close();
        // Forgets `request` without answering it when this connection carries
        // it; false when it carries another one or none. A request may hold
        // on to a connection that has already let it go (its response came)
        // and now serves the next request: that one must stay untouched.
        bool DetachRequest(const THttpRequest* request) noexcept;

        bool Connected() const noexcept { return Connected_.load() != 0; }
        bool RequestWritten() const noexcept { return RequestWritten_.load() != 0; }
        bool ResponseStarted() const noexcept { return ResponseStarted_.load() != 0; }
        int Native() const noexcept { return Socket_.Native(); }
        NAsio::TIOService& Service() noexcept { return Service_; }

        std::atomic<ui64> InCache{0};
        std::atomic<ui64> Closing{0};
        std::atomic<ui64> Closed{0};

    private:
        THttpRequestRef CopyRequest() noexcept;
        THttpRequestRef TakeRequest() noexcept;
        // Carries `request`; false when it was cancelled meanwhile (a cancel
        // that came before the request was attached could not reach it here),
        // and the connection carries nothing then.
        bool Attach(const THttpRequestRef& request);
        void PrepareParser();
        // Writes directly (unless UseAsyncSendRequest), the rest through the
        // loop; an immediate failure lands in `error`.
        void SendRequest(THolder<THttpRequestBuffers> buffers, int& error);
        void StartReading();
        void OnConnect(int code, NAsio::IHandlingContext& context);
        void OnConnectFailed(int code);
        void OnWrite(int code);
        void OnRead(int code, NAsio::IHandlingContext& context);
        void ReadResponse(NAsio::IHandlingContext& context);
        // Receives into the buffer; false when the handler is done (waiting
        // again, or failed). 0 bytes received means end of stream.
        bool Receive(size_t& received, NAsio::IHandlingContext& context);
        // Pushes bytes into the parser, skipping interim 1xx responses (at
        // most NHttpLimits::MaxInterimAnswers, then THttpParseException); true
        // once the final response is complete.
        bool Feed(const char* data, size_t len);
        void Complete(NAsio::IHandlingContext& context);

        NAsio::TIOService& Service_;
        ui64 AddrId_ = 0;
        NAsio::TTcpSocket Socket_;
        THolder<char[]> InputBuffer_;
        const ui64 InputBufferSize_;
        THolder<THttpPushParser> Parser_;
        // The answer bound of the request being answered, whether it answers
        // HEAD and the interim answers skipped so far; read and written by
        // the handlers only.
        ui64 MaxAnswerBytes_ = 0;
        bool AnswersHead_ = false;
        ui32 InterimAnswers_ = 0;
        // The failure the poller reported for the socket, taken once the
        // bytes that came before it are read; handlers only.
        int SocketError_ = 0;
        TSpinLock Lock_;
        THttpRequestRef Req_;
        ui64 ConnectRemainder_ = 0;
        std::atomic<ui64> Connected_{0};
        std::atomic<ui64> ReadStarted_{0};
        std::atomic<ui64> RequestWritten_{0};
        std::atomic<ui64> ResponseStarted_{0};
        // The connection came from the cache for the current request.
        std::atomic<bool> Reused_{false};
        // A byte has come since the connection last went idle: of the
        // current request's answer, or unasked.
        std::atomic<bool> AnswerStarted_{false};
    };
}  // namespace NKiv::NHttp
