/*
 * Drives one HTTP client connection through connect, request write, response read and completion,
 * then offers it to the manager's cache or closes it. The attached request lives in Req_ under a
 * spin lock. TakeRequest empties it, so whichever of Complete, OnError or OnCanceled takes it
 * first answers it, and the others find nothing. Every asynchronous socket callback captures a
 * THttpConnRef, which keeps the connection alive while an operation is pending. Response bytes are
 * pushed into a THttpPushParser; interim 1xx answers restart it, and the final status chooses
 * between NotifyData and NotifyHttpError.
 */
#include "library/cpp/kiv/http/client_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/io/limits.h"
#include "library/cpp/http/misc/error_code.h"
#include "library/cpp/kiv/http/options.h"
#include "util/generic/exception.h"

namespace NKiv::NHttp {
    namespace {
        // Caps msg_iovlen for one sendmsg call; longer vectors are written over several passes of
        // the loop.
        constexpr size_t MaxWriteParts = 1024;

        THttpConnManager& Manager() {
            return *THttpConnManager::Instance();
        }

        // The error text of a non-success response, as the options choose it.
        TString ErrorText(const THttpPushParser& parser) {
            if (Http2Options.FullHeadersAsErrorMessage.load()) {
                TString text = parser.FirstLine() + "\r\n";
                for (const auto& header : parser.Headers()) {
                    text += header.Name() + ": " + header.Value() + "\r\n";
                }
                return text;
            }
            if (Http2Options.UseResponseAsErrorMessage.load()) {
                return parser.DecodedContent();
            }
            return "request failed(" + parser.FirstLine() + ")";
        }

        // By default only 200..299 succeed. With RedirectionNotError, 302 succeeds too, while 404
        // fails unless AnyResponseIsNotError accepts everything.
        bool IsSuccess(ui32 status) {
            if (Http2Options.AnyResponseIsNotError.load()) {
                return true;
            }
            const ui32 end = Http2Options.RedirectionNotError.load() ? 400 : 300;
            return status >= 200 && status < end;
        }
    }  // namespace

    // Parts_ points into the strings owned by Data_, which this object keeps, so the pointers stay
    // valid as long as the buffers do. Cursor_ starts over every part and is advanced as bytes are
    // written.
    THttpRequestBuffers::THttpRequestBuffers(THolder<TRequestData> data)
        : Data_(std::move(data)) {
        Parts_.reserve(Data_->Parts.size());
        for (TStringBuf part : Data_->Parts) {
            Parts_.push_back(TIoVectorPart{part.data(), part.size()});
        }
        Cursor_ = TIoVector{Parts_.data(), Parts_.size()};
    }

    THttpConnRef THttpConn::Create(NAsio::TIOService& service) {
        if (Manager().ShuttingDown()) {
            kthrow kexception() << "can't create connection with shutdowned service";
        }
        return new THttpConn(service);
    }

    // At least 1 byte, because with a zero-size buffer every read would return 0 and be taken as
    // end of stream.
    THttpConn::THttpConn(NAsio::TIOService& service)
        : Service_(service)
        , Socket_(service)
        , InputBufferSize_(std::max<ui64>(1, Http2Options.InputBufferSize.load())) {
        // Paired with the decrement in the destructor, so TotalConn counts live connections.
        Manager().TotalConn.fetch_add(1);
    }

    THttpConn::~THttpConn() {
        Manager().TotalConn.fetch_sub(1);
    }

    // Returns a copy of the reference, so the caller keeps the request even if another thread
    // takes it meanwhile.
    THttpRequestRef THttpConn::CopyRequest() noexcept {
        TSpinLockGuard guard(Lock_);
        return Req_;
    }

    // The swap leaves Req_ empty, so a given request is handed to at most one caller.
    THttpRequestRef THttpConn::TakeRequest() noexcept {
        THttpRequestRef request;
        TSpinLockGuard guard(Lock_);
        request.swap(Req_);
        return request;
    }

    // Detaches only if the same request is still attached, so a late call does not drop a newer
    // request. detached is declared before the guard and so is destroyed after the lock is
    // released, which means any request destructor runs outside the spin lock.
    bool THttpConn::DetachRequest(const THttpRequest* request) noexcept {
        THttpRequestRef detached;
        TSpinLockGuard guard(Lock_);
        if (!request || Req_.get() != request) {
            return false;
        }
        detached.swap(Req_);
        return true;
    }

    bool THttpConn::Attach(const THttpRequestRef& request) {
        {
            TSpinLockGuard guard(Lock_);
            Req_ = request;
        }
        // Cancel sets its flag before it detaches, so either it finds the
        // request here or the flag is seen now.
        if (!request->Canceled.load()) {
            return true;
        }
        // Canceled after attaching: Req_ is left empty and the caller must not start work.
        DetachRequest(request.get());
        return false;
    }

    // The body limit comes from the current request; exceeding it raises
    // THttpBodyTooLargeException, which OnRead turns into an error answer.
    void THttpConn::PrepareParser() {
        Parser_ = MakeHolder<THttpPushParser>(THttpPushParser::Response, true, true, true, AnswersHead_);
        Parser_->LimitBody(MaxAnswerBytes_);
    }

    // The connect timeout may be split into two waits. For example, a timeout of 300000 with
    // slowDelay 50000 arms the connect for 50000 and keeps 250000 in ConnectRemainder_ for
    // OnConnect. If slowDelay is at least the timeout, the whole timeout is one wait and no
    // remainder is set here.
    void THttpConn::StartConnect(THttpRequestRef request, const TEndpoint& endpoint, ui64 addrId, ui64 slowDelay) {
        AddrId_ = addrId;
        if (!Attach(request)) {
            return;
        }
        if (Closing.load()) {
            // Lost to a cancel or to the other attempt before it started.
            DetachRequest(request.get());
            return;
        }
        const ui64 timeout = Http2Options.ConnectTimeout.load();
        ui64 delay = timeout;
        if (timeout > slowDelay) {
            ConnectRemainder_ = timeout - slowDelay;
            delay = slowDelay;
        }
        THttpConnRef self(this);
        Socket_.AsyncConnect(
            endpoint, [self](int code, NAsio::IHandlingContext& context) { self->OnConnect(code, context); },
            DeadlineAfter(delay));
    }

    void THttpConn::Reuse(THttpRequestRef request) {
        // Before the attach: the end of the stream may come at once.
        Reused_ = true;
        AnswerStarted_ = false;
        if (!Attach(request)) {
            Close();
            return;
        }
        // Per-request progress starts over, so ReadResponse sets up the parser for this request
        // when its first bytes arrive.
        RequestWritten_ = 0;
        ResponseStarted_ = 0;
        int error = 0;
        SendRequest(MakeHolder<THttpRequestBuffers>(request->BuildData()), error);
        if (error == ECANCELED) {
            // Answers "request canceled"; the connection is not left open
            // with nobody to take it.
            Close();
        } else if (error != 0) {
            OnErrorCode(error);
        }
    }

    void THttpConn::OnConnect(int code, NAsio::IHandlingContext& context) {
        if (code == 0) {
            Connected_ = 1;
            THttpRequestRef request = CopyRequest();
            if (!request || Closing.load()) {
                return;
            }
            try {
                // Socket option failures end the attempt as connection errors before any request
                // byte is written.
                if (request->Settings().NoDelay) {
                    SetSocketOption(Native(), IPPROTO_TCP, TCP_NODELAY, 1, "tcp no delay");
                }
                if (Http2Options.TcpKeepAlive.load()) {
                    SetSocketOption(Native(), SOL_SOCKET, SO_KEEPALIVE, 1, "keepalive");
                }
            } catch (const TSystemError& e) {
                OnErrorCode(e.Status());
                return;
            }
            try {
                request->OnConnected(this);
                auto buffers = MakeHolder<THttpRequestBuffers>(request->BuildData());
                PrepareParser();
                int error = 0;
                SendRequest(std::move(buffers), error);
                if (error != 0) {
                    OnErrorCode(error);
                }
            } catch (...) {
                OnError(CurrentExceptionText());
            }
            return;
        }
        if (code == ETIMEDOUT && ConnectRemainder_ != 0) {
            if (THttpRequestRef request = CopyRequest()) {
                // The first, shorter wait ran out with time left. The exchange clears the
                // remainder so this happens only once: the request gets OpenConnection and this
                // connect keeps waiting, for example 250000 more.
                const ui64 rest = std::exchange(ConnectRemainder_, 0);
                request->OpenConnection();
                context.ContinueUseHandler(DeadlineAfter(rest));
                return;
            }
        }
        if (code == EIO) {
            // The read tells the real reason of the failed connect.
            char byte;
            int error = 0;
            Socket_.ReadSome(&byte, 1, error);
            code = error ? error : EIO;
        }
        // A canceled connect is reported without failover.
        if (code == ECANCELED) {
            OnErrorCode(code);
            return;
        }
        OnConnectFailed(code);
    }

    void THttpConn::OnConnectFailed(int code) {
        if (THttpRequestRef request = CopyRequest()) {
            // Failover is tried first; if the request declines it, the request is told of the
            // failed connect. Either way the connection then fails.
            if (!request->Failover(this, code)) {
                request->OnConnectFailed(this, code);
            }
        }
        OnErrorCode(code);
    }

    // Without asynchronous sending, the socket is written directly, retrying on EINTR. EAGAIN or
    // EINPROGRESS leaves the rest to the asynchronous write below, while any other errno is
    // returned in error for the caller to handle. A vector written in full skips the asynchronous
    // write and starts reading at once.
    void THttpConn::SendRequest(THolder<THttpRequestBuffers> buffers, int& error) {
        error = 0;
        if (!Http2Options.UseAsyncSendRequest.load()) {
            if (const int failure = ClientTestHooks.DirectWriteError.load(std::memory_order_relaxed)) {
                error = failure;
                return;
            }
            TIoVector* cursor = buffers->GetIOvec();
            while (cursor->Count != 0) {
                msghdr message{};
                message.msg_iov = reinterpret_cast<iovec*>(cursor->Parts);
                message.msg_iovlen = std::min(cursor->Count, MaxWriteParts);
                ssize_t written;
                do {
                    written = sendmsg(Native(), &message, MSG_NOSIGNAL);
                } while (written < 0 && errno == EINTR);
                if (written < 0) {
                    if (errno == EAGAIN || errno == EINPROGRESS) {
                        break;
                    }
                    error = errno;
                    return;
                }
                const size_t before = cursor->Count;
                NAsio::AdvanceIoVector(*cursor, written);
                // No byte written and no part consumed: stop looping and let the asynchronous
                // write finish the rest.
                if (written == 0 && cursor->Count == before) {
                    break;
                }
            }
            if (cursor->Count == 0) {
                RequestWritten_ = 1;
                StartReading();
                return;
            }
        }
        THttpConnRef self(this);
        Socket_.AsyncWrite(
            std::move(buffers), [self](int code, size_t, NAsio::IHandlingContext&) { self->OnWrite(code); },
            DeadlineAfter(Http2Options.OutputDeadline.load()));
    }

    void THttpConn::OnWrite(int code) {
        if (code != 0) {
            OnErrorCode(code);
            return;
        }
        RequestWritten_ = 1;
        StartReading();
    }

    void THttpConn::StartReading() {
        if (Closing.load()) {
            return;
        }
        // Only the first call registers the read poll. Later responses on a reused connection
        // arrive through ContinueUseHandler in that same handler.
        ui64 started = 0;
        if (!ReadStarted_.compare_exchange_strong(started, 1)) {
            return;
        }
        THttpConnRef self(this);
        Socket_.AsyncPollRead([self](int code, NAsio::IHandlingContext& context) { self->OnRead(code, context); },
                              DeadlineAfter(Http2Options.InputDeadline.load()));
    }

    void THttpConn::OnRead(int code, NAsio::IHandlingContext& context) {
        if (code != 0 && code != ECANCELED && code != ETIMEDOUT && !SocketError_) {
            // The socket failed (a reset, say), and the poller may tell it
            // together with bytes that came before: those are read first,
            // so that a request counts every byte of its answer.
            SocketError_ = code;
            code = 0;
        }
        if (code != 0) {
            OnErrorCode(code);
            return;
        }
        try {
            ReadResponse(context);
        } catch (const THttpBodyTooLargeException&) {
            // Over the caller's own bound: a fixed text, nothing of the answer.
            OnError(MaxAnswerBytes_ ? AnswerTooLargeText() : CurrentExceptionText());
        } catch (...) {
            OnError(CurrentExceptionText());
        }
    }

    void THttpConn::ReadResponse(NAsio::IHandlingContext& context) {
        if (!InputBuffer_) {
            // Allocated on first use; Complete may free it when the connection is cached.
            InputBuffer_.reset(new char[InputBufferSize_]);
        }
        char* buffer = InputBuffer_.get();
        size_t received = 0;
        if (!Receive(received, context)) {
            return;
        }
        // The first bytes of a response take the body limit and the HEAD flag from the request. A
        // new parser is built only when the flag differs or none exists; otherwise the existing
        // one just gets the new limit.
        if (!ResponseStarted_.load()) {
            ResponseStarted_ = 1;
            const THttpRequestRef request = CopyRequest();
            if (request) {
                request->ResponseStarted = 1;
            }
            MaxAnswerBytes_ = request ? request->MaxAnswerBytes() : 0;
            InterimAnswers_ = 0;
            const bool head = request && request->AnswersHead();
            if (head != AnswersHead_ || !Parser_) {
                // Nothing has been pushed into the parser yet: one for this request.
                AnswersHead_ = head;
                PrepareParser();
            } else {
                Parser_->LimitBody(MaxAnswerBytes_);
            }
        }
        if (Http2Options.QuickAck.load()) {
            int one = 1;
            setsockopt(Native(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
        }
        for (;;) {
            // AnswerStarted_ is still false when no byte of this answer arrived. If FinishAtEof
            // then throws, the error is marked lost, so a reused connection closed by the peer
            // lets the request retry elsewhere.
            if (received == 0) {
                // End of stream: complete only for a body that runs to it.
                if (!AnswerStarted_.load()) {
                    try {
                        Parser_->FinishAtEof();
                    } catch (...) {
                        // Nothing of an answer: the peer closed as the request came.
                        OnError(CurrentExceptionText(), true);
                        return;
                    }
                }
                Parser_->FinishAtEof();
                break;
            }
            if (Feed(buffer, received)) {
                break;
            }
            // A short read means the socket is drained, so wait for more with a fresh deadline.
            if (received < InputBufferSize_) {
                context.ContinueUseHandler(DeadlineAfter(Http2Options.InputDeadline.load()));
                return;
            }
            // The buffer was filled: more is likely waiting already.
            if (!Receive(received, context)) {
                return;
            }
        }
        Parser_->DecodeBody();
        Complete(context);
    }

    // Returns true when bytes arrived or the stream ended cleanly with received 0. With a pending
    // SocketError_, the first empty read reports that error only after earlier bytes were
    // consumed. EAGAIN re-arms the handler.
    bool THttpConn::Receive(size_t& received, NAsio::IHandlingContext& context) {
        int error = 0;
        received = Socket_.ReadSome(InputBuffer_.get(), InputBufferSize_, error);
        if (received != 0) {
            AnswerStarted_ = true;
        } else if (SocketError_ && (error == 0 || error == EAGAIN)) {
            // Everything that came before the failure is in.
            OnErrorCode(SocketError_);
            return false;
        }
        if (received == 0 && error == EAGAIN) {
            context.ContinueUseHandler(DeadlineAfter(Http2Options.InputDeadline.load()));
            return false;
        }
        if (received == 0 && error != 0) {
            OnErrorCode(error);
            return false;
        }
        return true;
    }

    bool THttpConn::Feed(const char* data, size_t len) {
        for (;;) {
            if (!Parser_->Parse(data, len)) {
                return false;
            }
            const ui32 status = Parser_->StatusCode();
            // Any status outside 100..199, and 101 itself, is the final answer. Other 1xx answers
            // are skipped, up to MaxInterimAnswers.
            if (status < 100 || status >= 200 || status == 101) {
                return true;
            }
            // An interim response: the final one follows on the same connection.
            if (++InterimAnswers_ > NHttpLimits::MaxInterimAnswers) {
                kthrow THttpParseException() << "too many interim http answers";
            }
            // Bytes after the interim answer are fed to a fresh parser. For example, with len 120
            // and extra 80, data advances by 40 and len becomes 80; with no extra bytes, more
            // input is needed.
            const size_t extra = Parser_->ExtraDataSize();
            PrepareParser();
            data += len - extra;
            len = extra;
            if (len == 0) {
                return false;
            }
        }
    }

    void THttpConn::Complete(NAsio::IHandlingContext& context) {
        // No attached request means the bytes answer nothing, so the exception ends the connection
        // through OnRead.
        THttpRequestRef request = TakeRequest();
        if (!request) {
            // A response nobody asked for: the connection cannot be trusted.
            kthrow kexception() << "receive some data while not in request";
        }
        // The connection no longer owns the finished parser, so it can be cached and reused while
        // the answer is built from that parser.
        const THolder<THttpPushParser> parser = std::move(Parser_);
        request->ReleaseConnection(this);
        if (parser->IsKeepAlive()) {
            // Back in the cache before the caller learns the answer, so that
            // its next request to the address finds the connection.
            MaxAnswerBytes_ = 0;
            AnswersHead_ = false;
            PrepareParser();
            if (!Http2Options.KeepInputBufferForCachedConnections.load()) {
                InputBuffer_.reset();
            }
            ResponseStarted_ = 0;
            AnswerStarted_ = false;
            context.ContinueUseHandler(DeadlineAfter(Http2Options.InputDeadline.load()));
            // Close on a refused offer finds no request, since TakeRequest already took it, so
            // nothing is answered twice.
            if (!Manager().Offer(THttpConnRef(this), AddrId_)) {
                Close();
            }
        }
        const ui32 status = parser->StatusCode();
        // The status decides the answer. For example, 503 becomes a ProtocolSpecific error with
        // Code 503 and the text from ErrorText.
        if (IsSuccess(status)) {
            request->NotifyData(*parser);
        } else {
            auto error = MakeHolder<TResponseError>();
            error->Type = TResponseError::ProtocolSpecific;
            error->Code = static_cast<i32>(status);
            error->Text = ErrorText(*parser);
            request->NotifyHttpError(std::move(error), *parser);
        }
    }

    void THttpConn::OnError(const TString& text, bool lost) {
        Closed = 1;
        // A connected socket is shut down in both directions; otherwise a pending asynchronous
        // operation on an open socket is canceled.
        if (Connected_.exchange(0)) {
            shutdown(Native(), SHUT_RDWR);
        } else if (Native() != -1) {
            Socket_.AsyncCancel();
        }
        if (THttpRequestRef request = TakeRequest()) {
            // A reused connection that failed before any byte of the answer arrived may hand the
            // request to a new connection. If RetryOnNewConnection accepts it, no error is sent.
            if (lost && Reused_.load() && !AnswerStarted_.load() && request->RetryOnNewConnection(this)) {
                return;
            }
            request->NotifyError(text, TResponseError::Failed, 0);
            request->DetachConnections(this);
        } else if (InCache.load()) {
            THttpConnManager& manager = Manager();
            manager.SweepClosed(manager.Bucket(AddrId_));
        }
    }

    void THttpConn::OnErrorCode(int code) {
        // These codes mean the peer dropped the connection and make the failure eligible for retry
        // on a reused connection.
        OnError(ErrorCodeText(code), code == EPIPE || code == ECONNRESET || code == ECONNABORTED);
    }

    void THttpConn::OnCanceled() {
        if (THttpRequestRef request = TakeRequest()) {
            request->NotifyError("request canceled", TResponseError::Failed, 0);
            request->DetachConnections(this);
        }
    }

    void THttpConn::Close() {
        ui64 closing = 0;
        // The compare-exchange lets only the first Close run, so a request is answered as canceled
        // at most once from here.
        if (!Closing.compare_exchange_strong(closing, 1)) {
            return;
        }
        Closed = 1;
        OnCanceled();
        Socket_.AsyncCancel();
    }
}  // namespace NKiv::NHttp
