/*
 * Serves the "tcp2" protocol. A listener accepts sockets, and each one becomes a TConnection that
 * reads bytes, decodes messages with TMessageReader and hands every request to the callback as a
 * TRequest. Replies come back through TConnection::Queue. Either they go straight into the batch
 * the reading loop writes when its input ends, or they enter a lock-free queue drained by
 * whichever thread takes the output lock. While an asynchronous write is pending, input pauses and
 * the output lock stays held until OnSend resumes both. The shared TServerLife makes replies given
 * after the server stops be dropped.
 */
#include "library/cpp/kiv/tcp2/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "library/cpp/kiv/asio/executor.h"
#include "library/cpp/kiv/asio/listener.h"
#include "library/cpp/kiv/tcp2/message.h"
#include "library/cpp/kiv/tcp2/options.h"
#include "library/cpp/kiv/server_life.h"
#include "library/cpp/kiv/utils.h"
#include "library/cpp/lockfree/queue.h"
#include "util/generic/exception.h"
#include "util/generic/hash.h"
#include "util/network/socket.h"
#include "util/stream/debug.h"

namespace NKivTcp2 {
    namespace {
        using NAsio::IHandlingContext;
        using NAsio::TErrorCode;

        // Reports come from destructors and I/O handlers, so a failure while writing one is
        // swallowed rather than thrown out of them.
        void Report(TStringBuf what, const TString& text) noexcept {
            try {
                *DebugOutputStream() << what << text << "\n";
                DebugOutputStream()->Flush();
            } catch (...) {
            }
        }

        // A non-blocking lock: only the caller that moves it from 0 to 1 succeeds, and the holder
        // releases it with a plain store of 0.
        bool TryTake(std::atomic<ui64>& lock) noexcept {
            ui64 expected = 0;
            return lock.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
        }

        using NKiv::TServerLife;

        // Shared by the connection's Requests_ map and the TRequest, so a cancel message decoded
        // on the loop becomes visible to the handler through Canceled().
        class TRequestState: public TThrRefBase {
        public:
            std::atomic<ui64> Cancelled{0};
        };

        // One reply waiting to be written, keyed by request id; it travels through Output_ as a
        // raw pointer and is deleted by whoever dequeues it.
        class TOutputData {
        public:
            explicit TOutputData(ui64 id) noexcept : Id(id) {}
            virtual ~TOutputData() = default;
            virtual void Serialize(TOutputBatch& out) = 0;

            const ui64 Id;
        };

        class TResponseData final: public TOutputData {
        public:
            TResponseData(ui64 id, TString data) noexcept : TOutputData(id), Data_(std::move(data)) {}
            // Moves the data into the batch, so an item can be serialized only once.
            void Serialize(TOutputBatch& out) override { out.AddResponse(Id, std::move(Data_)); }

        private:
            TString Data_;
        };

        class TResponseErrorData final: public TOutputData {
        public:
            TResponseErrorData(ui64 id, ui16 code) noexcept : TOutputData(id), Code_(code) {}
            void Serialize(TOutputBatch& out) override { out.AddError(Id, Code_); }

        private:
            const ui16 Code_;
        };

        class TConnection;

        // The connection whose input this thread is handling: replies made
        // meanwhile wait for the end of that input and go out in one write.
        thread_local const TConnection* ReadingConnection = nullptr;

        // One accepted socket. Requests_ changes only while this connection's input is being
        // handled, and Out_ only in the holder of OutputLock_. The atomics and lock-free queues
        // are what other replying threads touch. Pending I/O callbacks and every TRequest hold
        // references to it, so it lives as long as either does.
        class alignas(64) TConnection: public TThrRefBase {
        public:
            TConnection(NKiv::IOnRequest* callback, TIntrusivePtr<TServerLife> life,
                        std::shared_ptr<NAsio::TTcpSocket> socket)
                : RemoteHost(KivUtils::RemoteHostText(socket->RemoteEndpoint().Addr()))
                , Callback_(callback)
                , Life_(std::move(life))
                , Socket_(std::move(socket))
                , InputSize_(std::max<ui64>(1, Options().InputBufferSize.load()))
                , Input_(new char[InputSize_]) {
            }

            ~TConnection() override {
                TOutputData* item;
                // Items still queued when the last reference goes, such as those left behind by a
                // close, were never written and are freed here.
                while (Output_.Dequeue(&item)) {
                    delete item;
                }
            }

            void StartReading(ui64 deadline) {
                TIntrusivePtr<TConnection> self(this);
                // The captured reference keeps the connection alive until the poll completes or is
                // cancelled.
                Socket_->AsyncPollRead([self](TErrorCode code, IHandlingContext& ctx) { self->OnRead(code, ctx); },
                                       deadline);
            }

            // Queues a reply item and gets it written; dropped once the server is gone.
            void Queue(THolder<TOutputData> item) {
                // Once the server's life has stopped, Entered fails and the THolder deletes the
                // item unwritten.
                const NKiv::TServerLifeEntry entry(*Life_);
                if (!entry.Entered()) {
                    return;
                }
                // Fast path, taken only on the thread decoding this connection's input. The lock
                // is taken for the first such reply and then kept, through ReadHoldsOutput_, until
                // FlushQueued writes the batch.
                if (ReadingConnection == this && (ReadHoldsOutput_ || TryTake(OutputLock_))) {
                    // On the loop, amid this connection's input: straight into
                    // the batch, which the end of the input writes.
                    ReadHoldsOutput_ = true;
                    item->Serialize(Out_);
                    // A full batch is written at once. If that write did not finish, the pending
                    // write (or the close) now owns the lock, so the loop stops claiming it and
                    // later replies go through Output_.
                    if (Out_.Full() && !WriteBatch(true)) {
                        ReadHoldsOutput_ = false;
                    }
                    return;
                }
                // The item is published before HasOutput_ is raised. A lock holder clears the flag
                // before draining and checks it again after releasing, so the item is either
                // drained by that holder or flushed by whoever retakes the lock.
                Output_.Enqueue(item.get());
                item.release();
                HasOutput_.store(1, std::memory_order_seq_cst);
                // The reading thread does not flush here; FlushQueued does that at the end of its
                // input.
                if (ReadingConnection != this && TryTake(OutputLock_)) {
                    FlushOutput(false);
                }
            }

            // Only the reading thread may change Requests_. Other threads pass the id through
            // FinishedIds_, which HandleMessage drains, and stop passing ids once the connection
            // is closed.
            void Finished(ui64 id) {
                if (ReadingConnection == this) {
                    Requests_.erase(id);
                } else if (!Closed()) {
                    FinishedIds_.Enqueue(id);
                }
            }

            bool Closed() const noexcept { return Closed_.load(std::memory_order_acquire) != 0; }

            const TString RemoteHost;

        private:
            // Closed_ keeps Finished from queueing ids and OnSend from resuming input; the
            // socket's pending operations are cancelled.
            void Close() {
                Closed_.store(1, std::memory_order_release);
                Socket_->AsyncCancel();
            }

            void OnRead(TErrorCode code, IHandlingContext& ctx);
            // Hands `len` input bytes to the reader, then writes the replies
            // they produced at once.
            void Feed(size_t len);
            void FlushQueued();
            void HandleMessage(TMessageReader& message);
            void FlushOutput(bool onLoop);
            bool WriteBatch(bool onLoop);
            void OnSend(TErrorCode code);

            NKiv::IOnRequest* const Callback_;
            const TIntrusivePtr<TServerLife> Life_;
            const std::shared_ptr<NAsio::TTcpSocket> Socket_;
            std::atomic<ui64> Closed_{0};
            const ui64 InputSize_;
            THolder<char[]> Input_;
            // Keeps a partly received message between recv calls.
            TMessageReader Reader_;
            THashMap<ui64, TIntrusivePtr<TRequestState>> Requests_;
            // Input waits while a reply batch waits for room: a peer that does
            // not read cannot make the server queue replies without bound.
            bool ReadPaused_ = false;
            // The loop holds the output lock for replies made amid the input.
            bool ReadHoldsOutput_ = false;
            alignas(64) TLockFreeQueue<ui64> FinishedIds_;
            alignas(64) std::atomic<ui64> OutputLock_{0};
            std::atomic<ui64> HasOutput_{0};
            // 1 from the start of an asynchronous reply write until OnSend; OnRead pauses input
            // while it is set.
            std::atomic<ui64> WritePending_{0};
            TLockFreeQueue<TOutputData*> Output_;
            // The batch being built or written; only the holder of OutputLock_ touches it.
            TOutputBatch Out_;
        };

        // Holds a reference to its connection, so the connection outlives every request handed to
        // the callback.
        class TRequest final: public NKiv::IRequest {
        public:
            TRequest(TIntrusivePtr<TConnection> connection, ui64 id, TString header, TString content,
                     TIntrusivePtr<TRequestState> state)
                : Connection_(std::move(connection))
                , Id_(id)
                , Header_(std::move(header))
                , Content_(std::move(content))
                , State_(std::move(state)) {
            }

            // Unanswered: the client gets code 1 ("empty reply").
            ~TRequest() override {
                try {
                    // Destroying an unanswered request sends the error reply. Finished then drops
                    // the request's state from the connection's map, either directly or through
                    // FinishedIds_.
                    if (!Replied_.load(std::memory_order_acquire)) {
                        Connection_->Queue(MakeHolder<TResponseErrorData>(Id_, EmptyReplyCode));
                    }
                    Connection_->Finished(Id_);
                } catch (...) {
                    Report("tcp2::~srv_req: ", CurrentExceptionText());
                }
            }

            TStringBuf Scheme() const override { return "tcp2"; }
            TString RemoteHost() const override { return Connection_->RemoteHost; }
            // Header_ holds the fixed-size request header followed by the service name; Tail skips
            // the former.
            TStringBuf Service() const override { return TStringBuf(Header_).Tail(RequestHeaderSize); }
            TStringBuf Data() const override { return Content_; }
            TStringBuf RequestId() const override { return TStringBuf(); }
            bool Canceled() const override { return State_->Cancelled.load(std::memory_order_acquire) != 0; }

            void SendReply(TData& data) override {
                ui64 expected = 0;
                // The compare-exchange lets only the first caller through. A second SendReply, or
                // the destructor after a reply, sends nothing.
                if (!Replied_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
                    return;
                }
                // For example, 0x100000000 bytes (4 GiB) is one more than the 32-bit length holds,
                // and the client gets EmptyReplyCode instead.
                if (data.size() > 0xFFFFFFFFull) {
                    // The length field cannot carry it: an error instead of a corrupt stream.
                    Connection_->Queue(MakeHolder<TResponseErrorData>(Id_, EmptyReplyCode));
                    return;
                }
                // The bytes are copied because they are written later, possibly by another thread.
                Connection_->Queue(MakeHolder<TResponseData>(Id_, TString(data.data(), data.size())));
            }

            void SendError(i32, const TString&) override {
            }

        private:
            const TIntrusivePtr<TConnection> Connection_;
            const ui64 Id_;
            const TString Header_;
            const TString Content_;
            std::atomic<ui64> Replied_{0};
            const TIntrusivePtr<TRequestState> State_;
        };

        // Runs when the socket is readable or its wait fails; any non-zero code closes the
        // connection. The deadline set at accept covers only this first wait, since every rearm
        // passes NoDeadline.
        void TConnection::OnRead(TErrorCode code, IHandlingContext& ctx) {
            try {
                if (code) {
                    Close();
                    return;
                }
                // A reply write is still pending. Input stops without rearming, and OnSend
                // restarts it once the batch is out, so a peer that does not read cannot make
                // replies pile up.
                if (WritePending_.load(std::memory_order_seq_cst)) {
                    ReadPaused_ = true;
                    return;
                }
                for (;;) {
                    ssize_t n;
                    do {
                        n = recv(Socket_->Native(), Input_.get(), InputSize_, 0);
                    } while (n < 0 && errno == EINTR);
                    // Nothing more to read for now: wait for the next readiness.
                    if (n < 0 && errno == EAGAIN) {
                        ctx.ContinueUseHandler(NAsio::NoDeadline);
                        return;
                    }
                    // 0 is the peer's orderly shutdown; any other error also ends the connection.
                    if (n <= 0) {
                        Close();
                        return;
                    }
                    try {
                        Feed(size_t(n));
                    } catch (...) {
                        // A malformed header leaves the stream out of step: the
                        // connection goes, the others stay.
                        Report("", CurrentExceptionText());
                        // Drops the partial message, so none of it outlives the close.
                        Reader_.Reset();
                        Close();
                        return;
                    }
                    // Replies made while feeding may have started an asynchronous write; input
                    // pauses until it completes.
                    if (WritePending_.load(std::memory_order_seq_cst)) {
                        ReadPaused_ = true;
                        return;
                    }
                    // A short read likely emptied the socket, so the loop goes back to waiting. A
                    // full buffer, e.g. 16000 of 16000 bytes, loops to read again at once.
                    if (size_t(n) < InputSize_) {
                        ctx.ContinueUseHandler(NAsio::NoDeadline);
                        return;
                    }
                }
            } catch (...) {
                Report("tcp2 srv read: ", CurrentExceptionText());
                Close();
            }
        }

        void TConnection::Feed(size_t len) {
            // Marks this thread as the connection's reader while messages are decoded. Replies and
            // TRequest destructors run from inside HandleMessage then take the direct paths in
            // Queue and Finished.
            ReadingConnection = this;
            try {
                Reader_.Feed(Input_.get(), len, [this](TMessageReader& m) { HandleMessage(m); });
            } catch (...) {
                // The replies before a malformed message still go out.
                ReadingConnection = nullptr;
                FlushQueued();
                throw;
            }
            // Cleared before flushing, since a reply queued on this thread after the input ends
            // would otherwise land in a batch no FlushQueued writes.
            ReadingConnection = nullptr;
            FlushQueued();
        }

        void TConnection::FlushQueued() {
            // Either the loop already holds the lock from the direct path, or it takes it only
            // when something was queued meanwhile. When the lock is busy, its holder sees
            // HasOutput_ and drains the queue itself.
            if (ReadHoldsOutput_) {
                ReadHoldsOutput_ = false;
                FlushOutput(true);
            } else if (HasOutput_.load(std::memory_order_seq_cst) && TryTake(OutputLock_)) {
                FlushOutput(true);
            }
        }

        void TConnection::HandleMessage(TMessageReader& message) {
            // Runs once per complete message, from inside Reader_.Feed on this connection's
            // reading thread.
            const ui64 id = message.Id();
            switch (message.Type()) {
                case Request: {
                    TIntrusivePtr<TRequestState> state(new TRequestState());
                    // A repeated id replaces the earlier state, so a later cancel reaches only the
                    // newest request with that id.
                    Requests_[id] = state;
                    NKiv::IRequestRef request(
                        new TRequest(this, id, message.TakeHeader(), std::move(message.Content()), state));
                    try {
                        // If the callback lets go of the request without replying, for example by
                        // throwing, the TRequest destructor queues the empty-reply error, so the
                        // client is still answered.
                        Callback_->OnRequest(std::move(request));
                    } catch (...) {
                        Report("tcp2 srv callback: ", CurrentExceptionText());
                    }
                    break;
                }
                case Cancel: {
                    // Cancels for unknown or already finished ids are ignored.
                    const auto found = Requests_.find(id);
                    if (found != Requests_.end()) {
                        found->second->Cancelled.store(1, std::memory_order_release);
                    }
                    break;
                }
                default:
                    Report("unsupported message type: ", TString(std::to_string(message.Type()).c_str()));
                    break;
            }
            ui64 finished;
            // Ids finished on other threads are erased here after every message, since only this
            // thread may change Requests_.
            while (FinishedIds_.Dequeue(&finished)) {
                Requests_.erase(finished);
            }
        }

        // Called with OutputLock_ held. It returns with the lock still held when a write is left
        // pending (OnSend calls back here) or the connection closed, and releases it otherwise.
        void TConnection::FlushOutput(bool onLoop) {
            for (;;) {
                // Cleared before draining, so an item queued during the drain raises the flag
                // again and is caught by the recheck below.
                HasOutput_.store(0, std::memory_order_seq_cst);
                TOutputData* raw;
                while (Output_.Dequeue(&raw)) {
                    THolder<TOutputData> item(raw);
                    item->Serialize(Out_);
                    if (Out_.Full() && !WriteBatch(onLoop)) {
                        return;
                    }
                }
                // The rest of the batch is written before the lock is released.
                if (!Out_.Empty() && !WriteBatch(onLoop)) {
                    return;
                }
                OutputLock_.store(0, std::memory_order_seq_cst);
                // A producer that enqueued after the drain but failed TryTake left its item
                // behind; retaking the lock here writes it instead of leaving it for the next
                // reply.
                if (HasOutput_.load(std::memory_order_seq_cst) && TryTake(OutputLock_)) {
                    continue;
                }
                return;
            }
        }

        // Returns true when the whole batch left the socket and was cleared. Returns false when
        // the rest went to an asynchronous write or the connection closed; in both cases the
        // output lock stays held.
        bool TConnection::WriteBatch(bool onLoop) {
            TIoVector* vec = Out_.Vector();
            // Off the loop, a direct write is tried only with ServerUseDirectWrite on; otherwise
            // the whole batch goes to the executor.
            if (onLoop || Options().ServerUseDirectWrite.load(std::memory_order_relaxed)) {
                ssize_t n;
                do {
                    // At most 1024 parts per writev call; a batch with more parts is finished by
                    // the asynchronous write below.
                    n = writev(Socket_->Native(), reinterpret_cast<const iovec*>(vec->Parts),
                               int(std::min<size_t>(vec->Count, 1024)));
                } while (n < 0 && errno == EINTR);
                if (n < 0 && errno != EAGAIN) {
                    // The peer is gone: so is the connection. The output lock
                    // stays taken, and later replies are dropped with it.
                    Close();
                    return false;
                }
                // EAGAIN counts as zero bytes written, so the whole rest goes to the asynchronous
                // write.
                if (NAsio::AdvanceIoVector(*vec, n < 0 ? 0 : size_t(n))) {
                    Out_.Clear();
                    return true;
                }
            }
            // Set before the write starts, so OnRead pauses input; the captured reference keeps
            // the connection alive until OnSend.
            WritePending_.store(1, std::memory_order_seq_cst);
            TIntrusivePtr<TConnection> self(this);
            // ServerOutputDeadline bounds how long a peer may leave a batch unread; an expired or
            // failed write closes the connection in OnSend.
            Socket_->AsyncWriteVector(vec, [self](TErrorCode code, size_t, IHandlingContext&) { self->OnSend(code); },
                                      NKiv::DeadlineAfter(Options().ServerOutputDeadline.load()));
            return false;
        }

        // Runs with the output lock still held from the write that started it; on error the lock
        // is never released, and later replies go unwritten.
        void TConnection::OnSend(TErrorCode code) {
            try {
                WritePending_.store(0, std::memory_order_seq_cst);
                if (code) {
                    Close();
                    return;
                }
                Out_.Clear();
                // Goes on draining replies queued during the write, which may start another write
                // and set WritePending_ again.
                FlushOutput(true);
                // Only input paused by OnRead is restarted, once, and without a deadline.
                if (ReadPaused_ && !Closed()) {
                    ReadPaused_ = false;
                    StartReading(NAsio::NoDeadline);
                }
            } catch (...) {
                Report("tcp2 srv send: ", CurrentExceptionText());
                Close();
            }
        }

        class TServer final: public NKiv::IRequester {
        public:
            explicit TServer(NKiv::IOnRequest* callback)
                : AcceptExecutor_(MakeHolder<NAsio::TIOServiceExecutor>())
                , Pool_(MakeHolder<NAsio::TIOServiceExecutors>(Options().AsioServerThreads.load()))
                , Callback_(callback)
                , Life_(new TServerLife())
                , Listener_(MakeHolder<NAsio::TTcpListener>(
                      AcceptExecutor_->GetIOService(),
                      [this]() -> NAsio::TIOService& {
                          // With AsioServerThreads at 0 the pool is empty, and connections are
                          // served on the accept executor.
                          return Pool_->Size() ? Pool_->GetExecutor().GetIOService() : AcceptExecutor_->GetIOService();
                      },
                      [this](const std::shared_ptr<NAsio::TTcpSocket>& socket, NAsio::TIOService&) {
                          MakeSocketNonBlocking(socket->Native());
                          // With TCP_NODELAY, small reply batches go out without waiting for Nagle
                          // coalescing.
                          SetSocketOption(socket->Native(), IPPROTO_TCP, TCP_NODELAY, 1, "tcp no delay");
                          TIntrusivePtr<TConnection> connection(new TConnection(Callback_, Life_, socket));
                          // The input deadline applies only to the first wait for data, as OnRead
                          // rearms without one.
                          connection->StartReading(NKiv::DeadlineAfter(Options().ServerInputDeadline.load()));
                      })) {
            }

            ~TServer() override {
                try {
                    // The life is stopped first, so replies from handlers still holding requests
                    // are dropped in Queue instead of touching the executors being torn down.
                    Life_->Stop();
                    AcceptExecutor_.reset();
                    Listener_.reset();
                    Pool_.reset();
                } catch (...) {
                    Report("tcp2::~srv: ", CurrentExceptionText());
                }
            }

            // Backlog is read when Listen runs, so a change affects only servers created
            // afterwards.
            void Listen(ui16 port) { Listener_->Listen(port, Options().Backlog.load(), false); }

        private:
            THolder<NAsio::TIOServiceExecutor> AcceptExecutor_;
            THolder<NAsio::TIOServiceExecutors> Pool_;
            NKiv::IOnRequest* const Callback_;
            const TIntrusivePtr<TServerLife> Life_;
            THolder<NAsio::TTcpListener> Listener_;
        };
    }  // namespace

    NKiv::IRequesterRef CreateServer(NKiv::IOnRequest* callback, const NKiv::TParsedLocation& location) {
        const ui16 port = location.GetPort();
        // Held in a THolder until Listen succeeds, so a bind or listen failure destroys the server
        // before the exception leaves.
        auto server = MakeHolder<TServer>(callback);
        server->Listen(port);
        return NKiv::IRequesterRef(server.release());
    }
}  // namespace NKivTcp2
