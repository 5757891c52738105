#include "library/cpp/kiv/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/misc/parsed_request.h"
#include "library/cpp/kiv/asio/executor.h"
#include "library/cpp/kiv/asio/listener.h"
#include "library/cpp/kiv/handle.h"
#include "library/cpp/kiv/http/http_request.h"
#include "library/cpp/kiv/http/options.h"
#include "library/cpp/kiv/http/server_reader.h"
#include "library/cpp/kiv/http/server_reply.h"
#include "library/cpp/kiv/http/write_stall.h"
#include "library/cpp/kiv/server_life.h"
#include "library/cpp/kiv/utils.h"
#include "library/cpp/lockfree/queue.h"
#include "util/generic/exception.h"
#include "util/generic/hash.h"
#include "util/network/socket.h"
#include "util/stream/debug.h"
#include "util/system/fatal.h"

namespace NKiv::NHttp {
    namespace {
        using NAsio::IHandlingContext;
        using NAsio::TErrorCode;

        std::atomic<i64> ConnectionCounter{0};
        std::atomic<ui64> RequestSequence{0};

        // Where the reply-order checks have always said they failed.
        constexpr TStringBuf PipeliningFile = "library/cpp/kiv/http2";

        // What a connection holds for its client: the requests handed to the
        // callback and not answered yet, and the replies handed over and not
        // yet written, counted by their bytes and the objects that carry each.
        // At this much it reads no more requests until the callback answers
        // and the client takes replies (one that sends and never reads, or a
        // callback that answers late, would otherwise have every request and
        // reply kept for it). A callback that holds back its answers until it
        // has several requests of one connection gets them while they take
        // less than this: about 200 requests without a body.
        constexpr ui64 MaxHeld = 256 << 10;
        constexpr ui64 ReplyObjectsCost = 256;
        // The request and parser objects of a request, their allocations and
        // the strings' own blocks, as the heap counts them.
        constexpr ui64 RequestObjectsCost = 1024;
        constexpr ui64 HeaderFieldCost = 96;

        void Report(TStringBuf what, const TString& text) noexcept {
            try {
                *DebugOutputStream() << what << text << "\n";
                DebugOutputStream()->Flush();
            } catch (...) {
            }
        }

        // What a request handed to the callback holds until it is answered.
        ui64 RequestCost(const THttpPushParser& parser) noexcept {
            ui64 cost = RequestObjectsCost + parser.FirstLine().capacity() + parser.Content().capacity();
            for (const THttpHeaderField& field : parser.Headers()) {
                cost += HeaderFieldCost + field.Name().capacity() + field.Value().capacity();
            }
            if (parser.DecodedContent().data() != parser.Content().data()) {
                cost += parser.DecodedContent().capacity();
            }
            return cost;
        }

        ui64 NextRequestId() noexcept {
            ui64 id = RequestSequence.fetch_add(1, std::memory_order_relaxed) + 1;
            while (id == 0) {
                id = RequestSequence.fetch_add(1, std::memory_order_relaxed) + 1;
            }
            return id;
        }

        // A reply handed over before its request's turn.
        struct TResponseData {
            ui64 Id;
            THolder<TReplyBuffers> Buffers;
            bool Close;
            ui64 Cost;  // what it counts among the waiting replies
        };

        class TRequest;

        class alignas(64) TConn: public std::enable_shared_from_this<TConn> {
        public:
            TConn(TIntrusivePtr<TServerLife> life, IOnRequest* callback, i32 requestBudget,
                  std::shared_ptr<NAsio::TTcpSocket> socket, NAsio::TIOService& service)
                : RemoteHost(KivUtils::RemoteHostText(socket->RemoteEndpoint().Addr()))
                , Life_(std::move(life))
                , Callback_(callback)
                , Socket_(std::move(socket))
                , Service_(service)
                , InputBufferSize_(std::max<ui64>(1, Http2Options.InputBufferSize.load(std::memory_order_relaxed)))
                , InputBuffer_(new char[InputBufferSize_])
                , Reader_(requestBudget) {
                ConnectionCounter.fetch_add(1, std::memory_order_seq_cst);
            }

            ~TConn() { ConnectionCounter.fetch_sub(1, std::memory_order_seq_cst); }

            void Start() {
                Deadline_ = DeadlineAfter(Http2Options.ServerInputDeadline.load(std::memory_order_relaxed));
                PollRead(Deadline_);
            }

            // The reply of request `id`, formatted on the calling thread; the
            // request held `released` until now.
            void Send(ui64 id, IRequest::TData& body, TStringBuf encoding, const THttpVersion& version,
                      TStringBuf headers, i32 code, bool close, bool headOnly, ui64 released) {
                SendData(id, FormatReply(body, encoding, version, headers, code, close, headOnly), close, released);
            }

            // Nothing once the connection has failed.
            void SendError(ui64 id, ui32 code, TStringBuf details, const THttpVersion& version, TStringBuf headers,
                           bool close, bool headOnly, ui64 released) {
                if (Failed()) {
                    return;
                }
                const bool detailsAsBody = Http2Options.ErrorDetailsAsResponseBody.load(std::memory_order_relaxed);
                SendData(id,
                         MakeHolder<TReplyBuffers>(
                             FormatErrorReply(code, details, version, headers, close, detailsAsBody, headOnly)),
                         close, released);
            }

            bool Failed() const noexcept { return Failed_.load(std::memory_order_acquire) != 0; }
            // The client has ended its sending side (or failed): it may still
            // read the replies to what it sent.
            bool Ended() const noexcept { return Ended_.load(std::memory_order_acquire) || Failed(); }

            const TString RemoteHost;

        private:
            void Fail() {
                Failed_.store(1, std::memory_order_release);
                Socket_->AsyncCancel();
            }

            // The socket failed (a reset, a reply the client takes nothing
            // of): it is closed now, not once the callback lets go of the
            // requests that hold the connection, and their replies go nowhere.
            void Release() {
                Failed_.store(1, std::memory_order_release);
                std::lock_guard guard(SocketLock_);
                if (!Released_) {
                    Released_ = true;
                    Socket_->AsyncClose();
                }
            }

            // Watches the socket for input, unless it is let go.
            void PollRead(ui64 deadline) {
                std::shared_ptr<TConn> self = shared_from_this();
                std::lock_guard guard(SocketLock_);
                if (!Released_) {
                    Socket_->AsyncPollRead(
                        [self](TErrorCode code, IHandlingContext& ctx) { self->OnReceived(code, ctx); }, deadline);
                }
            }

            // The deadline of a read that waits for the next request.
            static ui64 IdleDeadline() noexcept {
                return DeadlineAfter(KeepAliveTime(ConnectionCounter.load(std::memory_order_relaxed)));
            }

            bool HoldsTooMuch() const noexcept { return Held_.load(std::memory_order_seq_cst) >= MaxHeld; }

            // A reply's place in the order: written once those of the
            // requests before it are.
            void TakeTurn(ui64 id) {
                if (PrimaryResponse_.load(std::memory_order_seq_cst) != 0) {
                    PendingRequestIds_.Enqueue(id);
                } else {
                    PrimaryResponse_.store(id, std::memory_order_seq_cst);
                }
            }

            void OnReceived(TErrorCode code, IHandlingContext& ctx);
            std::optional<ui64> Consume(const char* data, size_t len);
            void OnRequest(THolder<THttpPushParser> parser, bool close);
            ui64 SendOwn(TString text, bool close);
            void SendData(ui64 id, THolder<TReplyBuffers> buffers, bool close, ui64 released);
            void WriteAsync(ui64 id, THolder<TReplyBuffers> buffers, bool close, ui64 cost);
            void OnSend(TErrorCode code, ui64 id, bool close, ui64 cost);
            bool WriteGoesOn(TWriteProgress& progress, ui64 written, ui64 whole, IHandlingContext& ctx);
            void Wrote(ui64 id);
            ui64 PollDeadline() const;
            std::optional<ui64> LaterDeadline() const;
            void Written(ui64 cost);
            void Post(std::function<void(TConn&)> step);
            void ProcessPipeline();
            void ProcessResponses();

            const TIntrusivePtr<TServerLife> Life_;
            IOnRequest* const Callback_;
            const std::shared_ptr<NAsio::TTcpSocket> Socket_;
            NAsio::TIOService& Service_;
            const ui64 InputBufferSize_;
            THolder<char[]> InputBuffer_;
            TRequestReader Reader_;
            // Loop only: the deadline of the next read.
            ui64 Deadline_ = NAsio::NoDeadline;
            // Loop only: a "100 Continue" queued behind earlier replies and
            // not written yet (0 for none). The client sends the body only
            // once it has it, so no read deadline runs meanwhile: the wait
            // is that of the replies before it.
            ui64 OwedContinue_ = 0;
            // Loop only: reading stopped while replies wait, and the received
            // bytes of further requests not parsed yet.
            bool Paused_ = false;
            // Loop only: no more requests are taken; what comes is read only
            // to learn when the socket fails.
            bool Discarding_ = false;
            const char* Unparsed_ = nullptr;
            size_t UnparsedSize_ = 0;
            // What the connection holds for its client (MaxHeld).
            std::atomic<ui64> Held_{0};
            // Loop only: replies waiting for their turn.
            THashMap<ui64, THolder<TResponseData>> ResponsesById_;
            std::atomic<ui64> Failed_{0};
            std::atomic<bool> Ended_{false};
            // Guards the socket's descriptor between the threads that write
            // replies and its release on the loop: no operation is scheduled
            // once the descriptor is let go.
            std::mutex SocketLock_;
            bool Released_ = false;
            // The request whose reply may be written now; 0 for none.
            alignas(64) std::atomic<ui64> PrimaryResponse_{0};
            TLockFreeQueue<ui64> PendingRequestIds_;
            TLockFreeQueue<THolder<TResponseData>> FinishedResponses_;
        };

        class TRequest: public IHttpRequest {
        public:
            TRequest(std::shared_ptr<TConn> conn, THolder<THttpPushParser> parser, bool close)
                : Conn_(std::move(conn))
                , Parser_(std::move(parser))
                , RemoteHost_(Conn_->RemoteHost)
                , ResponseEncoding_(ChooseReplyEncoding(Parser_->AcceptedEncodings()))
                , RequestLine_(Parser_->FirstLine())
                , Close_(close)
                , HeadOnly_(RequestLine_.Method == "HEAD")
                , Cost_(RequestCost(*Parser_))
                , Id_(NextRequestId()) {
                const TStringBuf target = RequestLine_.Request;
                const size_t question = target.find('?');
                Path_ = target.substr(0, question);
                Cgi_ = question == TStringBuf::npos ? TStringBuf() : target.substr(question + 1);
            }

            // Unanswered: the client gets a 503.
            ~TRequest() override {
                if (Conn_) {
                    try {
                        Conn_->SendError(Id_, 503, "service unavailable (request ignored)", Parser_->Version(), "",
                                         Close_, HeadOnly_, Cost_);
                    } catch (...) {
                    }
                }
            }

            TStringBuf Scheme() const override { return "http"; }
            TString RemoteHost() const override { return RemoteHost_; }
            TStringBuf Service() const override { return Path_.empty() ? Path_ : Path_.substr(1); }
            TStringBuf RequestId() const override { return TStringBuf(); }
            bool Canceled() const override { return Conn_ && Conn_->Ended(); }
            using IHttpRequest::SendError;
            using IHttpRequest::SendReply;

            void SendReply(TData& data, const TString& headers, i32 httpCode) override {
                if (!Conn_) {
                    return;
                }
                CheckReplyHeaderText(headers, false);
                Conn_->Send(Id_, data, ResponseEncoding_, Parser_->Version(), headers, httpCode, Close_, HeadOnly_, Cost_);
                Conn_.reset();
            }

            void SendError(EErrorKind kind, const TErrorDetails& error) override {
                if (!Conn_) {
                    return;
                }
                const ui32 code = HttpErrorCode(kind);
                CheckReplyHeaderText(error.Headers, true);
                Conn_->SendError(Id_, code, error.Details, Parser_->Version(), error.Headers, Close_, HeadOnly_, Cost_);
                Conn_.reset();
            }

            const THttpHeaderList& Headers() const override { return Parser_->Headers(); }
            TStringBuf Method() const override { return RequestLine_.Method; }
            TStringBuf Body() const override { return Parser_->DecodedContent(); }
            TStringBuf Cgi() const override { return Cgi_; }

            ui64 Id() const noexcept { return Id_; }
            ui64 Cost() const noexcept { return Cost_; }

        protected:
            std::shared_ptr<TConn> Conn_;
            const THolder<THttpPushParser> Parser_;
            const TString RemoteHost_;
            const TString ResponseEncoding_;
            const TParsedRequestLine RequestLine_;
            // This reply ends the connection.
            const bool Close_;
            // The reply carries no body (an answer to HEAD).
            const bool HeadOnly_;
            // What it counts among what the connection holds until answered.
            const ui64 Cost_;
            TStringBuf Path_;
            TStringBuf Cgi_;
            const ui64 Id_;
        };

        class TRequestGet final: public TRequest {
        public:
            using TRequest::TRequest;
            TStringBuf Data() const override { return Cgi_; }
        };

        class TRequestPost final: public TRequest {
        public:
            using TRequest::TRequest;
            TStringBuf Data() const override { return Parser_->DecodedContent(); }
        };

        void TConn::OnReceived(TErrorCode code, IHandlingContext& ctx) {
            if (code == ETIMEDOUT) {
                if (const std::optional<ui64> later = LaterDeadline()) {
                    ctx.ContinueUseHandler(*later);
                    return;
                }
            }
            if (code == ETIMEDOUT || code == ECANCELED) {
                Fail();
                return;
            }
            if (code) {
                // A reset or another failure of the socket itself.
                Release();
                return;
            }
            try {
                ssize_t n;
                do {
                    n = recv(Socket_->Native(), InputBuffer_.get(), InputBufferSize_, 0);
                } while (n < 0 && errno == EINTR);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    // Readiness without data: wait on.
                    ctx.ContinueUseHandler(Discarding_ ? NAsio::NoDeadline : PollDeadline());
                    return;
                }
                if (n < 0) {
                    Release();
                    return;
                }
                if (n == 0) {
                    // The client has ended its sending side: it may still
                    // wait for the replies to what it sent, which go out. The
                    // connection ends with them.
                    Ended_.store(true, std::memory_order_release);
                    return;
                }
                if (Discarding_) {
                    ctx.ContinueUseHandler(NAsio::NoDeadline);
                    return;
                }
                if (const std::optional<ui64> deadline = Consume(InputBuffer_.get(), size_t(n))) {
                    ctx.ContinueUseHandler(*deadline);
                }
            } catch (...) {
                // A malformed request: no reply, the connection goes.
                Fail();
            }
        }

        // Parses received bytes: the deadline of the next read, or none when
        // reading stops while replies wait. Once the last request is in (or
        // a request was refused), reading goes on without a deadline only to
        // learn of a reset.
        std::optional<ui64> TConn::Consume(const char* data, size_t len) {
            size_t used = len;
            TRequestReader::EState state;
            try {
                state = Reader_.Feed(
                    data, len, NowMicroSeconds(),
                    [this](THolder<THttpPushParser> parser, bool close) { OnRequest(std::move(parser), close); },
                    [this] { return !HoldsTooMuch(); }, &used);
            } catch (const THttpParseException&) {
                // A request whose fault we can name (its version, its coding)
                // is refused after the replies before it, as nginx refuses;
                // nothing more is taken. Any other goes without a word.
                const TRefusal refusal = RefusalOfCurrentFailure();
                if (!refusal.Code) {
                    throw;
                }
                SendOwn(FormatErrorReply(refusal.Code, "", {1, 1}, refusal.Header, true, false, false), true);
                Discarding_ = true;
                return NAsio::NoDeadline;
            }
            switch (state) {
                case TRequestReader::EState::Partial:
                    if (Reader_.TakeContinue()) {
                        OwedContinue_ = SendOwn(TString(ContinueAnswer), false);
                    }
                    Deadline_ = std::min(DeadlineAfter(Http2Options.ServerInputDeadline.load(std::memory_order_relaxed)),
                                         Reader_.HeadDeadline());
                    return PollDeadline();
                case TRequestReader::EState::Idle:
                    if (HoldsTooMuch()) {
                        Paused_ = true;
                        return std::nullopt;
                    }
                    Deadline_ = IdleDeadline();
                    return Deadline_;
                case TRequestReader::EState::Paused:
                    // The buffer is not read into again before these are parsed.
                    Paused_ = true;
                    Unparsed_ = data + used;
                    UnparsedSize_ = len - used;
                    return std::nullopt;
                case TRequestReader::EState::Closing:
                    // The last request is in: its reply shuts the socket down.
                    // Until then a reset still lets the connection go.
                    Discarding_ = true;
                    return NAsio::NoDeadline;
            }
            return std::nullopt;
        }

        // On the loop, once a reply is written: reading goes on when the
        // connection holds little again, with the requests already received
        // first.
        void TConn::Written(ui64 cost) {
            Held_.fetch_sub(cost, std::memory_order_seq_cst);
            if (!Paused_ || HoldsTooMuch() || Failed()) {
                return;
            }
            Paused_ = false;
            std::optional<ui64> deadline;
            try {
                if (UnparsedSize_) {
                    deadline = Consume(std::exchange(Unparsed_, nullptr), std::exchange(UnparsedSize_, 0));
                } else {
                    deadline = Deadline_ = IdleDeadline();
                }
            } catch (...) {
                Fail();
                return;
            }
            if (deadline) {
                PollRead(*deadline);
            }
        }

        // While an interim answer is owed, the read waits for it to go out,
        // looking again each read deadline; then the read deadline runs.
        ui64 TConn::PollDeadline() const {
            return OwedContinue_ ? DeadlineAfter(Http2Options.ServerInputDeadline.load(std::memory_order_relaxed))
                                 : Deadline_;
        }

        // When the poll's deadline has passed: the deadline to wait on to,
        // or none when the read deadline has passed.
        std::optional<ui64> TConn::LaterDeadline() const {
            if (OwedContinue_ || NowMicroSeconds() < Deadline_) {
                return PollDeadline();
            }
            return std::nullopt;
        }

        // On the loop, once reply `id` is written.
        void TConn::Wrote(ui64 id) {
            if (id == OwedContinue_) {
                // The client sends its body now: the read deadline runs from here.
                OwedContinue_ = 0;
                Deadline_ = DeadlineAfter(Http2Options.ServerInputDeadline.load(std::memory_order_relaxed));
            }
        }

        void TConn::OnRequest(THolder<THttpPushParser> parser, bool close) {
            // The request an interim answer was owed for has come whole.
            OwedContinue_ = 0;
            const char first = parser->FirstLine().empty() ? '\0' : parser->FirstLine()[0];
            THolder<TRequest> request;
            if ((first & ~0x20) == 'P') {
                request = MakeHolder<TRequestPost>(shared_from_this(), std::move(parser), close);
            } else {
                request = MakeHolder<TRequestGet>(shared_from_this(), std::move(parser), close);
            }
            TakeTurn(request->Id());
            Held_.fetch_add(request->Cost(), std::memory_order_seq_cst);
            try {
                Callback_->OnRequest(IRequestRef(request.release()));
            } catch (...) {
                Report("", CurrentExceptionText());
            }
        }

        // An answer of the server's own (the interim one before the body of a
        // request that asks for it, a refusal), in its place among the replies.
        ui64 TConn::SendOwn(TString text, bool close) {
            const ui64 id = NextRequestId();
            TakeTurn(id);
            SendData(id, MakeHolder<TReplyBuffers>(std::move(text)), close, 0);
            return id;
        }

        void TConn::SendData(ui64 id, THolder<TReplyBuffers> buffers, bool close, ui64 released) {
            const TServerLifeEntry entry(*Life_);
            if (!entry.Entered()) {
                return;
            }
            const ui64 cost = ReplyObjectsCost + buffers->Head().size() + buffers->Body().size();
            // The reply counts before its request stops counting: the sum never
            // dips below what is held.
            Held_.fetch_add(cost, std::memory_order_seq_cst);
            Held_.fetch_sub(released, std::memory_order_seq_cst);
            if (id != PrimaryResponse_.load(std::memory_order_seq_cst)) {
                FinishedResponses_.Enqueue(THolder<TResponseData>(new TResponseData{id, std::move(buffers), close, cost}));
                Post([](TConn& conn) { conn.ProcessResponses(); });
                return;
            }
            if (Http2Options.ServerUseDirectWrite.load(std::memory_order_relaxed)) {
                int error = 0;
                bool done = false;
                {
                    std::lock_guard guard(SocketLock_);
                    if (Released_) {
                        return;
                    }
                    TIoVector* vector = buffers->GetIOvec();
                    msghdr message{};
                    message.msg_iov = reinterpret_cast<iovec*>(vector->Parts);
                    message.msg_iovlen = std::min<size_t>(vector->Count, MaxIoParts);
                    ssize_t written;
                    do {
                        written = sendmsg(Socket_->Native(), &message, MSG_NOSIGNAL);
                    } while (written < 0 && errno == EINTR);
                    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                        error = errno;
                    } else if (NAsio::AdvanceIoVector(*vector, written < 0 ? 0 : size_t(written))) {
                        if (close) {
                            shutdown(Socket_->Native(), SHUT_RDWR);
                        }
                        done = true;
                    }
                }
                if (error) {
                    Release();
                    throw TSystemError(error) << "direct write of a reply";
                }
                if (done) {
                    Post([id, cost](TConn& conn) {
                        conn.Wrote(id);
                        conn.ProcessPipeline();
                        conn.Written(cost);
                    });
                    return;
                }
                // The socket is full: the loop writes the rest.
            }
            WriteAsync(id, std::move(buffers), close, cost);
        }

        void TConn::WriteAsync(ui64 id, THolder<TReplyBuffers> buffers, bool close, ui64 cost) {
            std::shared_ptr<TConn> self = shared_from_this();
            const ui64 whole = DeadlineAfter(Http2Options.ServerOutputDeadline.load(std::memory_order_relaxed));
            std::lock_guard guard(SocketLock_);
            if (Released_) {
                return;
            }
            Socket_->AsyncWrite(
                std::move(buffers),
                [self, id, close, cost, whole, progress = TWriteProgress(Socket_->Native())](
                    TErrorCode code, size_t written, IHandlingContext& ctx) mutable {
                    if (code == ETIMEDOUT && self->WriteGoesOn(progress, written, whole, ctx)) {
                        return;
                    }
                    self->OnSend(code, id, close, cost);
                },
                TWriteProgress::NextWait(whole));
        }

        // A reply write has waited the stall time: it waits on while the
        // client takes its bytes, however slowly.
        bool TConn::WriteGoesOn(TWriteProgress& progress, ui64 written, ui64 whole, IHandlingContext& ctx) {
            if (!progress.GoesOn(written, whole)) {
                return false;
            }
            ctx.ContinueUseHandler(TWriteProgress::NextWait(whole));
            return true;
        }

        void TConn::OnSend(TErrorCode code, ui64 id, bool close, ui64 cost) {
            try {
                if (code == ECANCELED) {
                    Fail();
                    return;
                }
                if (code) {
                    Release();
                    return;
                }
                if (close) {
                    shutdown(Socket_->Native(), SHUT_RDWR);
                }
                Wrote(id);
                ProcessPipeline();
                Written(cost);
            } catch (...) {
                Report("http srv send: ", CurrentExceptionText());
                Fail();
            }
        }

        void TConn::Post(std::function<void(TConn&)> step) {
            std::shared_ptr<TConn> self = shared_from_this();
            Service_.Post([self, step = std::move(step)] {
                try {
                    step(*self);
                } catch (...) {
                    Report("http srv: ", CurrentExceptionText());
                    self->Fail();
                }
            });
        }

        void TConn::ProcessPipeline() {
            ui64 next;
            if (PendingRequestIds_.Dequeue(&next)) {
                ui64 old = PrimaryResponse_.load(std::memory_order_seq_cst);
                while (!PrimaryResponse_.compare_exchange_weak(old, next, std::memory_order_seq_cst)) {
                }
                if (!old) {
                    FailAndAbort(PipeliningFile, 1763, "ProcessPipeline", "oldReqId", " race inside http pipelining");
                }
                ProcessResponses();
                return;
            }
            ui64 old = PrimaryResponse_.load(std::memory_order_seq_cst);
            if (old != 0) {
                const bool swapped = PrimaryResponse_.compare_exchange_strong(old, 0, std::memory_order_seq_cst);
                if (!swapped) {
                    FailAndAbort(PipeliningFile, 1771, "ProcessPipeline", "oldReqId == AtomicGet(PrimaryResponse_)",
                                 " race inside http pipelining [2]");
                }
            }
        }

        void TConn::ProcessResponses() {
            THolder<TResponseData> data;
            while (FinishedResponses_.Dequeue(&data)) {
                const ui64 id = data->Id;
                ResponsesById_[id] = std::move(data);
            }
            const auto found = ResponsesById_.find(PrimaryResponse_.load(std::memory_order_seq_cst));
            if (found == ResponsesById_.end()) {
                return;
            }
            THolder<TResponseData> ready = std::move(found->second);
            ResponsesById_.erase(found);
            const TServerLifeEntry entry(*Life_);
            if (entry.Entered()) {
                WriteAsync(ready->Id, std::move(ready->Buffers), ready->Close, ready->Cost);
            }
        }

        class THttpServer final: public IRequester {
        public:
            explicit THttpServer(IOnRequest* callback)
                : Executor_(MakeHolder<NAsio::TIOServiceExecutor>())
                , Executors_(MakeHolder<NAsio::TIOServiceExecutors>(
                      Http2Options.AsioServerThreads.load(std::memory_order_relaxed)))
                , OnRequest_(callback)
                , LimitRequestsPerConnection_(Http2Options.LimitRequestsPerConnection.load(std::memory_order_relaxed))
                , Life_(new TServerLife())
                , Listener_(MakeHolder<NAsio::TTcpListener>(
                      Executor_->GetIOService(),
                      [this]() -> NAsio::TIOService& {
                          return Executors_->Size() ? Executors_->GetExecutor().GetIOService()
                                                    : Executor_->GetIOService();
                      },
                      [this](const std::shared_ptr<NAsio::TTcpSocket>& socket, NAsio::TIOService& service) {
                          OnAccept(socket, service);
                      })) {
            }

            ~THttpServer() override {
                Life_->Stop();
                Executor_.reset();
                Listener_.reset();
                Executors_.reset();
            }

            void Listen(ui16 port) {
                Listener_->Listen(port, Http2Options.Backlog.load(std::memory_order_relaxed), true);
            }

        private:
            void OnAccept(const std::shared_ptr<NAsio::TTcpSocket>& socket, NAsio::TIOService& service) {
                if (ConnectionCounter.load(std::memory_order_seq_cst) >= i64(Http2InputConnectionLimits.Hard)) {
                    return;  // dropping the socket closes it
                }
                MakeSocketNonBlocking(socket->Native());
                SetSocketOption(socket->Native(), IPPROTO_TCP, TCP_NODELAY, 1, "tcp no delay");
                auto conn = std::make_shared<TConn>(Life_, OnRequest_, LimitRequestsPerConnection_, socket, service);
                conn->Start();
            }

            THolder<NAsio::TIOServiceExecutor> Executor_;
            THolder<NAsio::TIOServiceExecutors> Executors_;
            IOnRequest* const OnRequest_;
            const i32 LimitRequestsPerConnection_;
            const TIntrusivePtr<TServerLife> Life_;
            THolder<NAsio::TTcpListener> Listener_;
        };
    }  // namespace

    IRequesterRef CreateHttpServer(IOnRequest* callback, const TParsedLocation& location) {
        const ui16 port = location.GetPort();
        auto server = MakeHolder<THttpServer>(callback);
        server->Listen(port);
        return IRequesterRef(server.release());
    }

    std::atomic<i64>& Http2InputConnectionCounter() noexcept { return ConnectionCounter; }

    ui64 KeepAliveTime(i64 connections) noexcept {
        const ui64 max = Http2Options.ServerInputDeadlineKeepAliveMax.load(std::memory_order_relaxed);
        const ui64 min = Http2Options.ServerInputDeadlineKeepAliveMin.load(std::memory_order_relaxed);
        const ui64 soft = Http2InputConnectionLimits.Soft;
        const ui64 hard = Http2InputConnectionLimits.Hard;
        if (connections <= i64(soft)) {
            return max;
        }
        const ui64 c = std::min(ui64(connections), hard);
        const ui64 maxSeconds = max / 1000000;
        const ui64 minSeconds = min / 1000000;
        // A minimum above the maximum leaves just the minimum.
        const ui64 span = maxSeconds > minSeconds ? maxSeconds - minSeconds : 0;
        const ui64 q = (hard - c) * span / (hard - soft + 1);
        const ui64 extra = q > Max / 1000000 ? Max : q * 1000000;
        return extra > Max - min ? Max : min + extra;
    }
}  // namespace NKiv::NHttp
