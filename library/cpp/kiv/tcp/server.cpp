#include "library/cpp/kiv/tcp/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "library/cpp/coroutine/engine/impl.h"
#include "library/cpp/coroutine/engine/network.h"
#include "library/cpp/coroutine/listener/listen.h"
#include "library/cpp/kiv/pipequeue.h"
#include "library/cpp/kiv/tcp/frame.h"
#include "library/cpp/kiv/utils.h"
#include "util/generic/exception.h"
#include "util/generic/intrlist.h"
#include "util/generic/ptr.h"
#include "util/generic/vector.h"
#include "util/ksaveload.h"
#include "util/network/init.h"
#include "util/stream/buffered.h"
#include "util/stream/debug.h"
#include "util/stream/std.h"
#include "util/system/event.h"
#include "util/system/thread.h"

namespace NKivTCP {
    namespace {
        constexpr ui32 StackSize = 32000;
        constexpr size_t InputBufferSize = 32768;
        // Replies are gathered into writes of about this many bytes.
        constexpr size_t BatchBytes = 7000;
        constexpr i32 WokenMark = 34567;

        class TServer;
        class TServerConnection;

        // The server whose executor runs on this thread, if any.
        thread_local const TServer* ThreadServer = nullptr;

        // One reply waiting to be written, or (without a header) the news that
        // a request ended unanswered.
        struct TServerResponse: public TIntrusiveListItem<TServerResponse> {
            TIntrusivePtr<TServerConnection> Connection;
            NKiv::IRequest::TData Data;
            char Header[32];
            size_t HeaderLength = 0;
        };

        // A writer waiting for replies, on the writer's stack.
        struct TWriterWaiter: public TIntrusiveListItem<TWriterWaiter> {
            explicit TWriterWaiter(TCont* cont) noexcept : Cont(cont) {}

            TCont* Cont;
            i32 Mark = 0;
        };

        // One accepted connection, shared by its reader, its writer, its
        // requests and its queued replies. Everything but the reference count
        // is touched on the server thread only.
        class TServerConnection: public TThrRefBase {
        public:
            TServerConnection(TServer* server, int fd) noexcept : Server(server), Socket(fd) {}

            // Makes the writer look at the connection again.
            void WakeWriter() noexcept {
                if (TWriterWaiter* waiter = WriterWaiters.PopFront()) {
                    waiter->Mark = WokenMark;
                    waiter->Cont->Requeue();
                }
            }

            TServer* const Server;
            TIntrusiveList<TServerResponse> Output;
            TIntrusiveList<TWriterWaiter> WriterWaiters;
            TSocketHandle Socket;
            TString RemoteHost;
            // Requests handed to the callback whose reply (or end) has not
            // reached the dispatcher yet.
            ui64 OpenRequests = 0;
            bool ReaderDone = false;
            bool WriterDone = false;
        };

        using TServerConnectionRef = TIntrusivePtr<TServerConnection>;

        // The reader's socket input. Before it goes to the socket for more
        // requests it lets the writer send the replies made so far, so an
        // answer does not wait for the reader's next system calls.
        class TRequestInput: public IInputStream {
        public:
            TRequestInput(TCont* cont, TServerConnection& connection) noexcept
                : Io_(connection.Socket, cont)
                , Connection_(connection) {
            }

        private:
            size_t DoRead(void* buf, size_t len) override {
                if (!Connection_.Output.Empty()) {
                    Io_.Cont()->Yield();
                }
                return Io_.Read(buf, len);
            }

            TContIO Io_;
            TServerConnection& Connection_;
        };

        class alignas(64) TServer: public NKiv::IRequester, public TContListener::ICallBack {
        public:
            class TRequest;

            TServer(NKiv::IOnRequest* callback, ui16 port) : Callback_(callback), Address_(port) {}

            // Starts the thread and waits until it listens or has failed.
            void Start() {
                Threads_.push_back(MakeHolder<TThread>(TThread::TParams(&RunThread, this)));
                Threads_.back()->Start();
                Started_.WaitUntil(~ui64(0));
                if (StartError_) {
                    std::rethrow_exception(StartError_);
                }
            }

            ~TServer() override {
                // The dispatcher cancels every coroutine and the thread ends.
                Queue_.Push(nullptr);
                for (auto& thread : Threads_) {
                    thread->Join();
                }
                Threads_.clear();
                TServerResponse* response = nullptr;
                while (Queue_.Pop(response)) {
                    delete response;
                }
            }

            // Any thread. On the server's own thread the response goes straight
            // to its connection, sparing the dispatcher's wake-up.
            void Push(TServerResponse* response) {
                if (ThreadServer == this) {
                    Deliver(THolder<TServerResponse>(response));
                } else {
                    Queue_.Push(response);
                }
            }

            void OnAcceptFull(const TContListener::TAcceptedSocket& accepted) override {
                TServerConnectionRef connection(new TServerConnection(this, *accepted.Socket));
                *accepted.Socket = -1;
                SetSocketOption(connection->Socket, IPPROTO_TCP, TCP_NODELAY, 1, "tcp no delay");
                connection->RemoteHost = KivUtils::RemoteHostText(*KivUtils::PeerAddress(connection->Socket));
                // Each coroutine takes its own reference when it starts; this
                // one keeps the connection alive until both have.
                Executor_->Create(&ReadLoop, connection.Get(), "recv");
                Executor_->Create(&WriteLoop, connection.Get(), "send");
                Executor_->Running()->Yield();
            }

            void OnError() override {
                IOutputStream& err = *StdErrStream();
                err << CurrentExceptionText() << "\n";
                err.Flush();
            }

        private:
            static void* RunThread(void* arg) {
                static_cast<TServer*>(arg)->Run();
                return nullptr;
            }

            void Run() {
                Executor_ = MakeHolder<TContExecutor>(StackSize);
                TContListener listener(this, Executor_.get(), TContListener::TOptions());
                Listener_ = &listener;
                ThreadServer = this;
                Executor_->Execute(&StartServing, this);
                ThreadServer = nullptr;
                listener.Stop();
                Listener_ = nullptr;
            }

            // A bind or listen failure goes back to the thread that creates the
            // server instead of ending this one.
            static void StartServing(TCont* cont, void* arg) {
                TServer* self = static_cast<TServer*>(arg);
                try {
                    self->Listener_->Bind(self->Address_);
                    self->Listener_->Listen();
                    cont->Executor()->Create(&Dispatch, self, "dispatcher");
                } catch (...) {
                    self->StartError_ = std::current_exception();
                    self->Listener_->Stop();
                }
                self->Started_.Signal();
            }

            static void Dispatch(TCont* cont, void* arg) {
                TServer* self = static_cast<TServer*>(arg);
                TServerResponse* response = nullptr;
                while (self->Queue_.Pop(cont, response) && response) {
                    Deliver(THolder<TServerResponse>(response));
                }
                cont->Executor()->CancelAll();
            }

            // On the server thread: hands a reply (or the end of a request) to
            // the writer of its connection.
            static void Deliver(THolder<TServerResponse> response) {
                const TServerConnectionRef connection = response->Connection;
                --connection->OpenRequests;
                if (response->HeaderLength && !connection->WriterDone) {
                    connection->Output.PushBack(response.release());
                }
                connection->WakeWriter();
            }

            // The reference lives on the coroutine's own stack: a finished
            // coroutine may be deleted late, and it must not keep the socket open.
            static void ReadLoop(TCont* cont, void* arg) {
                const TServerConnectionRef connection(static_cast<TServerConnection*>(arg));
                connection->Server->ReadRequests(cont, connection);
            }

            static void WriteLoop(TCont* cont, void* arg) {
                const TServerConnectionRef connection(static_cast<TServerConnection*>(arg));
                WriteResponses(cont, connection);
            }

            void ReadRequests(TCont* cont, const TServerConnectionRef& connection);
            static void WriteResponses(TCont* cont, const TServerConnectionRef& connection);

            THolder<TContExecutor> Executor_;
            NKiv::IOnRequest* const Callback_;
            const TNetworkAddress Address_;
            NKiv::TOneConsumerPipeQueue<TServerResponse> Queue_;
            TVector<THolder<TThread>> Threads_;
            TContListener* Listener_ = nullptr;
            TEvent Started_{TEvent::ResetManual};
            std::exception_ptr StartError_;
        };

        class TServer::TRequest: public NKiv::IRequest {
        public:
            TRequest(ui64 arrival, TServerConnectionRef connection, TVector<char> payload)
                : IRequest(arrival)
                , Payload_(std::move(payload))
                , View_(ParseRequestPayload(TStringBuf(Payload_.data(), Payload_.size())))
                , Connection_(std::move(connection)) {
            }

            // A request that goes without a reply still tells the writer it is
            // done, so a connection whose client has left can end.
            ~TRequest() override {
                if (!Replied_) {
                    if (TServerResponse* ended = new (std::nothrow) TServerResponse()) {
                        ended->Connection = Connection_;
                        Connection_->Server->Push(ended);
                    }
                }
            }

            TStringBuf Scheme() const override { return "tcp"; }
            TString RemoteHost() const override { return Connection_->RemoteHost; }
            TStringBuf Service() const override { return View_.Service; }
            TStringBuf Data() const override { return View_.Data; }
            TStringBuf RequestId() const override { return View_.RequestId; }
            bool Canceled() const override { return false; }

            // Takes the contents of `data`. Only the first reply is sent.
            void SendReply(TData& data) override {
                if (Replied_) {
                    return;
                }
                auto response = MakeHolder<TServerResponse>();
                response->Connection = Connection_;
                response->Data.swap(data);
                WriteLE32(response->Header, static_cast<ui32>(RequestIdSize + response->Data.size()));
                std::memcpy(response->Header + 4, View_.RequestId.data(), RequestIdSize);
                response->HeaderLength = ResponseHeaderSize;
                Replied_ = true;
                Connection_->Server->Push(response.release());
            }

            // The frames have no error answer: the client gets nothing.
            void SendError(i32, const TString&) override {}

        private:
            TVector<char> Payload_;
            const TRequestView View_;
            const TServerConnectionRef Connection_;
            bool Replied_ = false;
        };

        void TServer::ReadRequests(TCont* cont, const TServerConnectionRef& connection) {
            try {
                TRequestInput socketInput(cont, *connection);
                TBufferedInput input(&socketInput, InputBufferSize);
                TVector<char> payload;
                while (ReadFramePayload(input, payload)) {
                    auto request = MakeHolder<TRequest>(NKiv::NowMicroSeconds(), connection, std::move(payload));
                    payload = TVector<char>();
                    ++connection->OpenRequests;
                    Callback_->OnRequest(std::move(request));
                }
            } catch (const TLoadEOF&) {
                // The client closed inside a frame: nothing to answer.
            } catch (...) {
                if (!cont->Cancelled()) {
                    IOutputStream& debug = *DebugOutputStream();
                    debug << "kiv/tcp/2: " << CurrentExceptionText() << "\n";
                    debug.Flush();
                    // Bad input ends the connection for the client too.
                    shutdown(connection->Socket, SHUT_RDWR);
                }
            }
            connection->ReaderDone = true;
            connection->WakeWriter();
        }

        void TServer::WriteResponses(TCont* cont, const TServerConnectionRef& connection) {
            TVector<THolder<TServerResponse>> batch;
            TVector<TIoVectorPart> parts;
            try {
                for (;;) {
                    bool ended = false;
                    while (connection->Output.Empty() && !ended) {
                        // Nothing more can come once the reader is gone and
                        // every request has been answered.
                        if (connection->ReaderDone && connection->OpenRequests == 0) {
                            ended = true;
                            break;
                        }
                        TWriterWaiter waiter(cont);
                        connection->WriterWaiters.PushBack(&waiter);
                        const int status = cont->SleepUntil(TContExecutor::NoDeadline);
                        waiter.Unlink();
                        ended = waiter.Mark == 0 && status == ECANCELED;
                    }
                    if (ended) {
                        break;
                    }

                    size_t total = 0;
                    batch.clear();
                    parts.clear();
                    while (!connection->Output.Empty() && (batch.empty() || total < BatchBytes)) {
                        batch.emplace_back(connection->Output.PopFront());
                        const TServerResponse& response = *batch.back();
                        total += ResponseHeaderSize + response.Data.size();
                        parts.push_back(TIoVectorPart{response.Header, response.HeaderLength});
                        if (!response.Data.empty()) {
                            parts.push_back(TIoVectorPart{response.Data.data(), response.Data.size()});
                        }
                    }
                    // Write errors are not examined: the reader sees a broken connection.
                    TIoVector vector{parts.data(), parts.size()};
                    ContWriteVectorD(cont, connection->Socket, vector);
                }
            } catch (...) {
                IOutputStream& debug = *DebugOutputStream();
                debug << "kiv/tcp/1: " << CurrentExceptionText() << "\n";
                debug.Flush();
            }
            // Replies left behind would hold the connection for ever.
            connection->WriterDone = true;
            while (TServerResponse* response = connection->Output.PopFront()) {
                delete response;
            }
        }
    }  // namespace

    NKiv::IRequesterRef CreateTcpRequester(NKiv::IOnRequest* callback, const NKiv::TParsedLocation& location) {
        auto server = MakeHolder<TServer>(callback, location.GetPort());
        server->Start();
        return NKiv::IRequesterRef(server.release());
    }
}  // namespace NKivTCP
