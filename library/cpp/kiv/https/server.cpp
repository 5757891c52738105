#include "library/cpp/kiv/https/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "library/cpp/coroutine/engine/network.h"
#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/io/text.h"
#include "library/cpp/kiv/http/server_reply.h"
#include "library/cpp/kiv/https/content.h"
#include "library/cpp/kiv/https/exception.h"
#include "library/cpp/kiv/https/names.h"
#include "library/cpp/kiv/https/options.h"
#include "library/cpp/kiv/https/reply.h"
#include "library/cpp/kiv/job_queue.h"
#include "library/cpp/kiv/pipequeue.h"
#include "library/cpp/kiv/utils.h"
#include "util/generic/singleton.h"
#include "util/network/init.h"
#include "util/stream/debug.h"
#include "util/stream/null.h"
#include "util/string/cast.h"

namespace NKiv::NHttps {
    THttpsServerSettings* HttpsServerSettings() {
        return Singleton<THttpsServerSettings>();
    }

    namespace {
        // The handshake runs OpenSSL on the coroutine's stack.
        constexpr ui32 CoroutineStack = 128 << 10;

        int PemPasswordCallback(char*, int, int, void*) {
            // No key password provider is set in this system.
            return 0;
        }

        // The client has shut its side, even when bytes it sent before (a
        // close_notify, a pipelined request) are still unread.
        bool PeerGone(int fd) noexcept {
            pollfd p{fd, POLLRDHUP, 0};
            return ::poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
        }

        bool OnlyLineEnds(TStringBuf bytes) noexcept { return bytes.find_first_not_of("\r\n") == TStringBuf::npos; }

        bool HasHeader(const THttpHeaderList& headers, TStringBuf name) {
            for (const THttpHeaderField& field : headers) {
                if (EqualsNoCase(field.Name(), name)) {
                    return true;
                }
            }
            return false;
        }
    }  // namespace

    TSslCtxServer::TSslCtxServer(const TParsedLocation& location) {
        Ctx_ = SSL_CTX_new(TLS_server_method());
        if (!Ctx_) {
            throw TThrowLocation{HttpsLocation, 723} + TSslException("SSL_CTX_new(server)");
        }
        SetTlsFloor("server", 725);
        TString cert;
        TString key;
        SplitKeyValueList(location.UserInfo, cert, key);
        if (cert.empty() || key.empty()) {
            throw TThrowLocation{HttpsLocation, 750} + TSslException()
                << "no certificate or private key is specified for server";
        }
        SSL_CTX_set_default_passwd_cb(Ctx_, &PemPasswordCallback);
        if (SSL_CTX_use_certificate_chain_file(Ctx_, cert.c_str()) != 1) {
            throw TThrowLocation{HttpsLocation, 754} + TSslException("SSL_CTX_use_certificate_chain_file (server)");
        }
        if (SSL_CTX_use_PrivateKey_file(Ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw TThrowLocation{HttpsLocation, 758} + TSslException("SSL_CTX_use_PrivateKey_file (server)");
        }
        if (SSL_CTX_check_private_key(Ctx_) != 1) {
            throw TThrowLocation{HttpsLocation, 762} + TSslException("SSL_CTX_check_private_key (server)");
        }
    }

    // The jobs of the server thread; a null job stops the dispatcher.
    class TServer::TJobsQueue: public TAutoOneConsumerPipeQueue<IJob>, public TThrRefBase {
    public:
        // After Stop a pushed job is deleted at once: nothing would run it.
        void PushJob(IJob* job) {
            if (Stopped_.load(std::memory_order_acquire)) {
                delete job;
                return;
            }
            Push(job);
        }
        // Deletes the queued jobs, which may hold the connections that hold this queue.
        void Stop() noexcept {
            Stopped_.store(true, std::memory_order_release);
            IJob* job = nullptr;
            while (Pop(job)) {
                delete job;
            }
        }

    private:
        std::atomic<bool> Stopped_{false};
    };

    namespace {
        class TSslServerIOStream: public TSslIOStream {
        public:
            using TSslIOStream::TSslIOStream;

            void Handshake() override {
                if (!Ssl_) {
                    SSL* ssl = NewSsl();
                    if (HttpsOptions.EnableSslServerDebug.load()) {
                        SSL_set_info_callback(ssl, &SslInfoCallback);
                    }
                    SSL_set_accept_state(ssl);
                    const int r = SSL_do_handshake(ssl);
                    if (r != 1) {
                        ThrowFailure("SSL_accept", r, 1363);
                    }
                }
                if (!SSL_is_init_finished(Ssl_)) {
                    const int r = SSL_do_handshake(Ssl_);
                    if (r != 1) {
                        ThrowFailure("SSL_do_handshake", r, 1370);
                    }
                }
            }
        };
    }  // namespace

    // One accepted connection: the socket, TLS over it and the buffered
    // reader, which keeps bytes beyond one request for the next.
    class TServer::TConnection: public TThrRefBase {
    public:
        TConnection(TServer* server, int fd)
            : Fd_(fd)
            , RemoteHost_(KivUtils::RemoteHostText(*KivUtils::PeerAddress(fd)))
            , Bio_(new TContBIO(fd, nullptr))
            , Stream_(Bio_, &server->Context())
            , Raw_(&Stream_)
            , In_(&Raw_)
            , Callback_(server->Callback())
            , Queue_(server->JobsQueue_) {}

        ~TConnection() override { Release(); }

        // Reads requests until one is handed to the callback; the reply job
        // comes back here. Closes the connection on every failure.
        void Serve(TCont* cont) noexcept;
        // Writes a reply and goes on with the next request, or closes.
        void Reply(TCont* cont, const TString& bytes) noexcept;
        // Sends close_notify when TLS is up and shuts the socket down.
        void Close() noexcept;

        const TString& RemoteHost() const noexcept { return RemoteHost_; }
        bool Closed() const noexcept { return Closed_.load(std::memory_order_acquire); }
        // The client has gone or shut its side; any thread.
        bool Gone() const noexcept;
        // A reply is on its way to the server thread: no watch is needed.
        void Push(IJob* job) {
            ReplyQueued_.store(true, std::memory_order_release);
            Queue_->PushJob(job);
        }
        bool KeepAlive() const noexcept { return KeepAlive_; }

    private:
        // Returns whether a request went to the callback.
        bool ReadRequest(TCont* cont);
        // While the callback holds the request: a reset of the socket lets
        // it go at once. Ends when the reply comes.
        void Watch(TCont* cont);
        // Closes the socket and takes it off the count (once).
        void Release() noexcept;

        const int Fd_;
        const TString RemoteHost_;
        TContBIO* const Bio_;  // owned by the stream
        TSslServerIOStream Stream_;
        TCountingInput Raw_;
        THttpConnectionInput In_;
        IOnRequest* const Callback_;
        const TIntrusivePtr<TJobsQueue> Queue_;
        // After the current request: honours "Connection: close" and HTTP/1.0.
        bool KeepAlive_ = true;
        std::atomic<bool> Closed_{false};
        std::atomic<bool> ReplyQueued_{false};
        // Server thread only: the coroutine that watches while the callback
        // holds the request.
        TCont* Watcher_ = nullptr;
        // Guards the descriptor against its release while another thread
        // looks at it.
        mutable std::mutex FdLock_;
        bool Released_ = false;
    };

    namespace {
        // A reply, or the 503 of a dropped request, on the server thread.
        class TWrite: public IJob {
        public:
            TWrite(TIntrusivePtr<TServer::TConnection> conn, TString bytes)
                : Conn_(std::move(conn)), Bytes_(std::move(bytes)) {}

            void Run(TCont* cont) override {
                THolder<TWrite> self(this);
                Conn_->Reply(cont, Bytes_);
            }

        private:
            TIntrusivePtr<TServer::TConnection> Conn_;
            TString Bytes_;
        };
    }  // namespace

    bool TServer::TConnection::Gone() const noexcept {
        std::lock_guard guard(FdLock_);
        return Released_ || PeerGone(Fd_);
    }

    void TServer::TConnection::Release() noexcept {
        Closed_.store(true, std::memory_order_release);
        std::lock_guard guard(FdLock_);
        if (!Released_) {
            Released_ = true;
            ::close(Fd_);
            HttpsServerSettings()->Count.fetch_sub(1);
        }
    }

    void TServer::TConnection::Close() noexcept {
        if (Closed_.exchange(true)) {
            return;
        }
        if (SSL* ssl = Stream_.Ssl(); ssl && SSL_is_init_finished(ssl) && Bio_->Cont()) {
            // A bounded goodbye: the peer may never answer it.
            Bio_->SetDeadline(DeadlineAfter(1000000));
            if (SSL_shutdown(ssl) == 0) {
                SSL_shutdown(ssl);
            }
            ERR_clear_error();
        }
        ::shutdown(Fd_, SHUT_RDWR);
    }

    void TServer::TConnection::Serve(TCont* cont) noexcept {
        Stream_.Attach(cont);
        bool handed = false;
        try {
            handed = ReadRequest(cont);
        } catch (...) {
            *DebugOutputStream() << "https read: " << CurrentExceptionText() << "\n";
            Close();
        }
        Stream_.Attach(nullptr);
        if (handed) {
            Watch(cont);
        }
    }

    void TServer::TConnection::Watch(TCont* cont) {
        if (ReplyQueued_.load(std::memory_order_acquire) || Closed()) {
            return;
        }
        int status;
        {
            // Readable bytes (the next request) do not end the wait: only
            // the end of the client's sending side or a failure.
            TFdEvent event(cont, Fd_, PollRdHup, NoDeadline);
            Watcher_ = cont;
            try {
                status = cont->Executor()->WaitIoEvent(&event);
            } catch (...) {
                status = ECANCELED;
            }
            if (Watcher_ == cont) {
                Watcher_ = nullptr;
            }
        }
        if (status == ECANCELED) {
            return;
        }
        if (status != 0) {
            // A reset: the reply, when it comes, goes nowhere.
            Release();
        }
        // The client ended its sending side: it may still wait for its
        // reply, which goes out when it comes.
    }

    bool TServer::TConnection::ReadRequest(TCont* cont) {
        if (!Stream_.Ssl()) {
            Bio_->SetDeadline(DeadlineAfter(HttpsServerSettings()->StepTimeout.load()));
            Stream_.Handshake();
        } else if (SSL_pending(Stream_.Ssl()) == 0 && OnlyLineEnds(In_.BufferedBytes())) {
            // Nothing of the next request yet, or only empty lines before it.
            THttpsServerSettings* settings = HttpsServerSettings();
            const ui32 wait = IdleWaitSeconds(settings->Count.load(), settings->Soft, settings->Hard,
                                              settings->KeepAliveMax, settings->KeepAliveMin);
            if (ContPollD(cont, Fd_, ui64(wait) * 1000000) != 0) {
                Close();
                return false;
            }
        }
        Bio_->SetDeadline(DeadlineAfter(HttpsServerSettings()->StepTimeout.load()));
        std::optional<THttpInput> read;
        TString body;
        try {
            read.emplace(&In_, EHttpMessage::Request);
            THttpInput& in = *read;
            // A client that waits for leave to send its body gets it now; one
            // that has begun to send it needs none.
            const bool bodyToCome =
                in.Body() == EHttpBody::Chunked || (in.Body() == EHttpBody::Length && in.ContentLength() > 0);
            if (in.Expect100Continue() && bodyToCome && In_.Buffered() == 0 && SSL_pending(Stream_.Ssl()) == 0) {
                Stream_.Write(NHttp::ContinueAnswer.data(), NHttp::ContinueAnswer.size());
            }
            // Every body is read by its framing, so the next request starts
            // where this one ends.
            body = CheckFullContent(in, Raw_, In_);
        } catch (const THttpParseException&) {
            // A request whose fault we can name (its version, its coding) is
            // refused, as the plain server and nginx refuse it; any other
            // closes the connection without a word.
            const NHttp::TRefusal refusal = NHttp::RefusalOfCurrentFailure();
            if (!refusal.Code) {
                throw;
            }
            TReplyHead head;
            head.Code = static_cast<i32>(refusal.Code);
            head.KeepAlive = false;
            const TString line = refusal.Header.empty() ? TString() : refusal.Header + "\r\n";
            head.Headers = line;
            const TString answer = ReplyHead(head);
            Stream_.Write(answer.data(), answer.size());
            Close();
            return false;
        }
        THttpInput& in = *read;
        const TString firstLine = in.FirstLine();
        // Only P-methods keep their bodies.
        const bool post = !firstLine.empty() && (firstLine[0] == 'P' || firstLine[0] == 'p');
        if (!post) {
            body.clear();
        }
        Bio_->SetDeadline(NoDeadline);
        // A request framed both ways is answered, then the connection closes.
        KeepAlive_ = in.IsKeepAlive() &&
                     !(HasHeader(in.Headers(), "content-length") && HasHeader(in.Headers(), "transfer-encoding"));
        auto request = MakeHolder<TRequest>(TIntrusivePtr<TConnection>(this), firstLine, in.Headers(), std::move(body),
                                            post);
        Stream_.Attach(nullptr);
        ReplyQueued_.store(false, std::memory_order_release);
        Callback_->OnRequest(std::move(request));
        return true;
    }

    void TServer::TConnection::Reply(TCont* cont, const TString& bytes) noexcept {
        if (Watcher_) {
            Watcher_->Cancel();
            Watcher_ = nullptr;
        }
        if (Closed()) {
            // The client has gone: its reply is dropped.
            return;
        }
        Stream_.Attach(cont);
        try {
            // However long the reply takes, as long as the client takes it.
            Bio_->WatchStall(true);
            Stream_.Write(bytes.data(), bytes.size());
            Bio_->WatchStall(false);
        } catch (...) {
            *DebugOutputStream() << "run " << CurrentExceptionText() << "\n";
            Bio_->WatchStall(false);
            Close();
            Stream_.Attach(nullptr);
            return;
        }
        if (!KeepAlive_) {
            Close();
            Stream_.Attach(nullptr);
            return;
        }
        Stream_.Attach(nullptr);
        Serve(cont);
    }

    TServer::TRequest::TRequest(TIntrusivePtr<TConnection> connection, const TString& firstLine,
                                const THttpHeaderList& headers, TString body, bool post)
        : Conn_(std::move(connection))
        , FirstLine_(firstLine)
        , Encoding_(ChooseEncoding(headers))
        , RemoteHost_(Conn_->RemoteHost())
        , Headers_(headers)
        , Line_(FirstLine_)
        , Body_(std::move(body))
        , Post_(post) {
        const size_t query = Line_.Request.find('?');
        Service_ = Line_.Request.substr(0, query);
        Cgi_ = query == TStringBuf::npos ? TStringBuf() : Line_.Request.substr(query + 1);
    }

    TServer::TRequest::~TRequest() {
        if (Conn_) {
            Answer(TString(DroppedRequestAnswer));
        }
    }

    TStringBuf TServer::TRequest::Service() const {
        return Service_.empty() ? Service_ : Service_.substr(1);
    }

    bool TServer::TRequest::Canceled() const {
        return Conn_ && Conn_->Gone();
    }

    void TServer::TRequest::Answer(TString bytes) {
        TIntrusivePtr<TConnection> conn = std::move(Conn_);
        conn->Push(new TWrite(conn, std::move(bytes)));
    }

    void TServer::TRequest::SendReply(TData& data, const TString& headers, i32 code) {
        if (!Conn_) {
            return;
        }
        NHttp::CheckReplyHeaderLines(headers);
        TData body;
        body.swap(data);
        const bool gzip = Encoding_ == "gzip" && NHttp::GzipIfNoLarger(body);
        TReplyHead head;
        head.Code = code;
        head.Encoding = gzip ? TStringBuf("gzip") : TStringBuf();
        head.BodySize = body.size();
        head.Headers = headers;
        head.KeepAlive = Conn_->KeepAlive();
        TString bytes = ReplyHead(head);
        // The answer to HEAD has the head of the answer to GET and no body.
        if (Line_.Method != "HEAD") {
            bytes.append(body.data(), body.size());
        }
        Answer(std::move(bytes));
    }

    void TServer::TRequest::SendError(EErrorKind kind, const TErrorDetails& error) {
        if (!Conn_) {
            return;
        }
        ErrorKindStatus(kind);  // refuses a kind outside the nine
        NHttp::CheckReplyHeaderLines(error.Headers);
        TReplyHead head;
        head.IsError = true;
        head.ErrorKind = kind;
        head.Headers = error.Headers;
        head.KeepAlive = Conn_->KeepAlive();
        Answer(ReplyHead(head));
    }

    TServer::TServer(IOnRequest* callback, const TParsedLocation& location)
        : Cb_(callback)
        , E_(CoroutineStack, DefaultPoller(), nullptr, nullptr, EStackGuard::Canary,
             // Each reply runs in a coroutine of its own: fresh stack pages are slow to touch.
             NCoro::NStack::ResidentPool(CoroutineStack))
        , Listener_(MakeHolder<TContListener>(this, &E_))
        , JobsQueue_(new TJobsQueue())
        , Context_(location) {
        Listener_->Bind(TNetworkAddress(location.GetPort()));
        Listener_->Listen();
        E_.Create(
            [queue = JobsQueue_](TCont* cont) {
                IJob* job = nullptr;
                while (queue->Pop(cont, job) && job) {
                    cont->Executor()->Create(
                        [job](TCont* worker) {
                            try {
                                job->RunJob(worker);
                            } catch (...) {
                                *DebugOutputStream() << "run " << CurrentExceptionText() << "\n";
                            }
                        },
                        "https-job");
                }
                queue->Push(nullptr);
                cont->Executor()->CancelAll();
            },
            "dispatcher");
        Thread_ = MakeHolder<TThread>(
            [](void* arg) -> void* {
                static_cast<TServer*>(arg)->E_.RunScheduler();
                return nullptr;
            },
            this);
        Thread_->Start();
    }

    TServer::~TServer() {
        JobsQueue_->Push(nullptr);
        Thread_->Join();
        JobsQueue_->Stop();
        Listener_.reset();
    }

    void TServer::OnAcceptFull(const TContListener::TAcceptedSocket& accepted) {
        const int fd = *accepted.Socket;
        *accepted.Socket = -1;
        THttpsServerSettings* settings = HttpsServerSettings();
        if (settings->Count.fetch_add(1) + 1 > settings->Hard) {
            ::close(fd);
            settings->Count.fetch_sub(1);
            return;
        }
        TIntrusivePtr<TConnection> conn;
        try {
            MakeSocketNonBlocking(fd);
            SetSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "tcp no delay");
            conn = new TConnection(this, fd);
        } catch (...) {
            ::close(fd);
            settings->Count.fetch_sub(1);
            throw;
        }
        E_.Create([conn](TCont* cont) { conn->Serve(cont); }, "https-response");
        E_.Running()->Yield();
    }

    void TServer::OnError() {
        try {
            throw;
        } catch (const TSystemError& e) {
            if (e.Status() == EMFILE) {
                E_.Running()->SleepUntil(DeadlineAfter(500000));
            }
        } catch (...) {
        }
    }
}  // namespace NKiv::NHttps
