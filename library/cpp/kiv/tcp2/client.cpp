/*
 * Implements the client side of the "tcp2" protocol: each call becomes a request that is routed to
 * one shared connection per resolved address, written in batches, and matched to its answer by a
 * numeric id. Caller threads push requests onto a lock-free queue, and whichever thread wins the
 * output flag drains it, builds a batch and writes it, either directly or through the connection's
 * io loop. Only the loop registers written requests in the in-flight map, reads answers, and sends
 * cancels for requests already on the wire. A connection that fails answers everything it holds
 * with its failure, and the client then builds a new connection for later calls to that address.
 */
#include "library/cpp/kiv/tcp2/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "library/cpp/dns/cache.h"
#include "library/cpp/http/misc/error_code.h"
#include "library/cpp/kiv/asio/executor.h"
#include "library/cpp/kiv/asio/segmented_table.h"
#include "library/cpp/kiv/asio/tcp_socket.h"
#include "library/cpp/kiv/location.h"
#include "library/cpp/kiv/tcp2/message.h"
#include "library/cpp/kiv/tcp2/options.h"
#include "library/cpp/lockfree/intrusive_queue.h"
#include "library/cpp/lockfree/queue.h"
#include "util/generic/exception.h"
#include "util/generic/hash.h"
#include "util/generic/singleton.h"
#include "util/stream/debug.h"
#include "util/system/spinlock.h"

namespace NKivTcp2 {
    namespace {
        using NAsio::IHandlingContext;
        using NAsio::TErrorCode;

        // A connection goes New to Connecting (first Schedule), then Connected (OnConnect success)
        // or Failed (OnError). Failed is final; TClient swaps a failed connection for a new one.
        constexpr ui64 StateNew = 0;
        constexpr ui64 StateConnecting = 1;
        constexpr ui64 StateConnected = 2;
        constexpr ui64 StateFailed = 3;

        // A literal: the client's loops run on while static objects are destroyed at exit.
        constexpr const char* ClosedText = "tcp conn. closed";

        // Treats a word as a try-lock: only the caller that flips it from 0 to 1 gets true. The
        // holder releases it by storing 0, as FlushOutput does for OutputLock_.
        bool TryTake(std::atomic<ui64>& lock) noexcept {
            ui64 expected = 0;
            return lock.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
        }

        class TConnection;
        class TClient;

        // A request's state is shared by the caller, its handle and the connection's loop. Handle
        // and Connection are moved out under Lock, so only one taker gets each; this is what keeps
        // Fail, Answer and Cancel to at most one notification.
        class TRequest: public TThrRefBase {
        public:
            class THandle;

            TRequest(const NKiv::TMessage& message)
                : Addr(message.Addr)
                , Data(message.Data)
                , Location(Addr) {
            }

            // Takes the handle for the one answer; null when answered already.
            TIntrusivePtr<THandle> TakeHandle() noexcept {
                TSpinLockGuard guard(Lock);
                return std::move(Handle);
            }
            // Once the link is dropped, MessageSentCompletely reports not sent and Cancel sends no
            // cancel message for this request.
            TIntrusivePtr<TConnection> TakeConnection() noexcept {
                TSpinLockGuard guard(Lock);
                return std::move(Connection);
            }

            // Answers with {Failed, 0, text, code}, once.
            void Fail(const TString& text, int code);
            // Answers with the response's code and content, once.
            void Answer(ui16 code, TString& content);

            TSpinLock Lock;
            TIntrusivePtr<THandle> Handle;
            const TString Addr;
            const TString Data;
            // Parsed from Addr: Host and port pick the connection, and Service is written into the
            // request message.
            const NKiv::TParsedLocation Location;
            TIntrusivePtr<TConnection> Connection;
            // Set by THandle::Cancel. FlushOutput drops a request with this set when popping it,
            // so a request cancelled before getting an id is never written.
            std::atomic<ui64> Cancelled{0};
            // 0 means no id assigned yet. FlushOutput sets it before the bytes are written; it is
            // the InFlight_ key and is compared with LastSentId.
            std::atomic<ui64> Id{0};
            // The link of the connection's queue of new requests.
            TRequest* NextNew = nullptr;
        };

        // The handle returned to the caller keeps the request alive until it is answered (Unlink)
        // or cancelled. Request and handle refer to each other, and this cycle is broken only by
        // those paths.
        class TRequest::THandle: public NKiv::TSimpleHandle {
        public:
            using TSimpleHandle::TSimpleHandle;

            void Link(TIntrusivePtr<TRequest> request) noexcept {
                TSpinLockGuard guard(Lock_);
                Request_ = std::move(request);
            }
            void Unlink() noexcept {
                // Declared before the guard, so the request's last reference is dropped after the
                // spin lock is released.
                TIntrusivePtr<TRequest> request;
                TSpinLockGuard guard(Lock_);
                request.Swap(Request_);
            }

            bool MessageSentCompletely() noexcept override;
            void Cancel() noexcept override;

        private:
            // Lets only the first Cancel call do the cancelling work.
            std::atomic<ui64> CancelOnce_{0};
            TSpinLock Lock_;
            TIntrusivePtr<TRequest> Request_;
        };

        // A single socket to one address, driven by one io service thread. The alignas(64) members
        // split fields written by callers from fields used by the loop onto separate 64-byte
        // lines.
        class alignas(64) TConnection: public TThrRefBase {
        public:
            TConnection(NAsio::TIOService& service, const TDnsCacheEntry* address)
                : Socket(service)
                , Service(service)
                , Address(address)
                , InputSize(std::max<ui64>(1, Options().InputBufferSize.load()))
                , Input(new char[InputSize]) {
            }

            // Every request still pending is answered with "~".
            ~TConnection() override {
                try {
                    // If the connection had already failed, queued requests keep the earlier
                    // FailureText, while in-flight ones get "~".
                    OnError("~", 0);
                } catch (...) {
                    *DebugOutputStream() << "tcp2::~cln_conn: " << CurrentExceptionText() << "\n";
                    DebugOutputStream()->Flush();
                }
            }

            // TClient uses this test alone to decide whether to replace the connection.
            bool Failed() const noexcept { return State.load(std::memory_order_acquire) == StateFailed; }

            // Queues a request and gets it written: by this thread when the
            // output is free, else by whoever holds it.
            void Schedule(TIntrusivePtr<TRequest> request);
            void StartCancel(ui64 id);
            void FailQueued();

            NAsio::TTcpSocket Socket;
            NAsio::TIOService& Service;
            const TDnsCacheEntry* const Address;
            std::atomic<ui64> State{StateNew};
            // Written by OnError before State is stored as Failed, so a thread that sees Failed
            // also sees the text and code.
            TString FailureText;
            int FailureCode = 0;
            // Highest id whose bytes fully went into the socket. It is updated on write completion
            // and read by handles from any thread.
            std::atomic<ui64> LastSentId{0};

        private:
            // Runs the method on the connection's loop thread. The captured reference keeps the
            // connection alive until the method runs.
            void Post(void (TConnection::*method)()) {
                TIntrusivePtr<TConnection> self(this);
                Service.Post([self, method] { ((*self).*method)(); });
            }
            // Nothing thrown on the loop thread gets past here: it fails the connection.
            void FlushOnLoop() {
                try {
                    FlushOutput(true);
                } catch (...) {
                    OnError(CurrentExceptionText(), 0);
                }
            }
            void OnConnect(TErrorCode code);
            void OnRead(TErrorCode code, IHandlingContext& ctx);
            void OnSend(ui64 lastId, TErrorCode code);
            void OnError(const TString& text, int code);
            void OnError(int code) { OnError(ErrorCodeText(code), code); }
            void FlushOutput(bool onLoop);
            bool WriteBatch(bool onLoop, ui64 lastId);
            void RegisterWritten();
            // The intrusive queue takes pushes from many threads, but the output holder and
            // FailQueued can both pop, so the pops are serialised here.
            bool PopNew(TRequest** raw) noexcept {
                TSpinLockGuard guard(NewPopLock_);
                return NewQueue_.Pop(raw);
            }
            // Skips 0, which marks "no id". For example, if fetch_add returns 2^64−1, the sum
            // wraps to 0 and the next round yields 1.
            ui64 NewId() noexcept {
                ui64 id;
                do {
                    id = IdCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
                } while (id == 0);
                return id;
            }
            void HandleMessage(TMessageReader& message);

            const ui64 InputSize;
            THolder<char[]> Input;
            // Kept across reads, so bytes from one recv are fed into the same reader as the next.
            TMessageReader Reader_;
            // Is 1 while one thread owns Out_, the socket writes and the popping of NewQueue_. It
            // stays taken across an async write until OnSend resumes on the loop.
            alignas(64) std::atomic<ui64> OutputLock_{0};
            // Schedule sets this after pushing, and FlushOutput clears it before draining. After
            // releasing the lock the flag is checked again, so a push that missed the drain still
            // gets written.
            std::atomic<ui64> NewRequests_{0};
            // Pushed by the callers' threads without allocating; popped by
            // the output lock's holder or by a thread failing what is queued,
            // which the pop lock keeps from overlapping.
            TIntrusiveQueue<TRequest, &TRequest::NextNew> NewQueue_;
            TSpinLock NewPopLock_;
            // Plays the same part for CancelIds_ that NewRequests_ plays for NewQueue_.
            alignas(64) std::atomic<ui64> CancelPending_{0};
            TLockFreeQueue<ui64> CancelIds_;
            // Holds requests written by a caller thread, each with an extra reference. The loop
            // moves them into InFlight_, since InFlight_ has no lock of its own.
            TLockFreeQueue<TRequest*> Written_;
            // Maps the id of each written, unanswered request to the request. It is reached from
            // loop paths and from the destructor.
            alignas(64) THashMap<ui64, TIntrusivePtr<TRequest>> InFlight_;
            // The batch being built. During an async write it holds the bytes still in flight, and
            // it is cleared only once the write completes.
            TOutputBatch Out_;
            std::atomic<ui64> IdCounter_{0};
            // Requests written and neither answered nor cancelled yet.
            std::atomic<ui64> Unanswered_{0};
        };

        // Pops a request reference that a queue held.
        TIntrusivePtr<TRequest> Adopt(TRequest* raw) noexcept {
            // Building the pointer adds a reference and UnRef drops the one taken before the push,
            // so the count is unchanged.
            TIntrusivePtr<TRequest> request(raw);
            raw->UnRef();
            return request;
        }

        // The given code goes into SystemCode while Code stays 0. If the handle is already gone
        // (answered or cancelled), nothing is notified, but the connection link is still dropped.
        void TRequest::Fail(const TString& text, int code) {
            if (TIntrusivePtr<THandle> handle = TakeHandle()) {
                auto error = MakeHolder<NKiv::TResponseError>();
                error->Type = NKiv::TResponseError::Failed;
                error->Text = text;
                error->Code = 0;
                error->SystemCode = code;
                handle->NotifyError(std::move(error));
                // Breaks the handle's reference to the request, ending the cycle.
                handle->Unlink();
            }
            TakeConnection();
        }

        void TRequest::Answer(ui16 code, TString& content) {
            if (TIntrusivePtr<THandle> handle = TakeHandle()) {
                // Code 0 means success: the content is passed as data with no headers. Other codes
                // become protocol errors; for example, 7 gives "tcp2 err_code=7", and
                // EmptyReplyCode gets the shared empty-reply text.
                if (code == 0) {
                    handle->NotifyData(content, TString(), NKiv::EmptyHeadersInstance());
                } else {
                    auto error = MakeHolder<NKiv::TResponseError>();
                    error->Type = NKiv::TResponseError::ProtocolSpecific;
                    error->Code = code;
                    error->Text = code == EmptyReplyCode ? NKiv::EmptyReplyText()
                                                         : TString("tcp2 err_code=") + std::to_string(code).c_str();
                    handle->NotifyError(std::move(error));
                }
                handle->Unlink();
                TakeConnection();
            }
        }

        // Order matters here. The connection is linked first so handles can find it, Ref is taken
        // because the queue holds a raw pointer, and the flag is set after the push so a holder
        // releasing the lock sees it.
        void TConnection::Schedule(TIntrusivePtr<TRequest> request) {
            {
                TSpinLockGuard guard(request->Lock);
                request->Connection = this;
            }
            request->Ref();
            NewQueue_.Push(request.Get());
            NewRequests_.store(1, std::memory_order_seq_cst);
            ui64 state = State.load(std::memory_order_seq_cst);
            if (state == StateNew) {
                // Only the thread winning New to Connecting starts the connect. Its request waits
                // in the queue for OnConnect, and a throw while starting is turned into a failure
                // run on the loop.
                if (State.compare_exchange_strong(state, StateConnecting, std::memory_order_seq_cst)) {
                    const ui64 timeout = Options().ConnectTimeout.load();
                    TIntrusivePtr<TConnection> self(this);
                    try {
                        Socket.AsyncConnect(TEndpoint(std::make_shared<NAddr::TAddrInfo>(Address->Addr.Info())),
                                            [self](TErrorCode code, IHandlingContext&) { self->OnConnect(code); },
                                            NKiv::DeadlineAfter(timeout));
                    } catch (...) {
                        const TString text = CurrentExceptionText();
                        Service.Post([self, text] { self->OnError(text, 0); });
                    }
                    // Until connected nothing is written. A thread that lost the CAS while
                    // Connecting falls through and does nothing, leaving the queue to OnConnect.
                    return;
                }
            }
            if (state == StateConnected) {
                // If another thread holds the output, it sees NewRequests_ on release and picks
                // this request up.
                if (TryTake(OutputLock_)) {
                    FlushOutput(false);
                }
            } else if (state == StateFailed) {
                // A request scheduled just as the connection failed is failed with the stored
                // failure, not retried elsewhere.
                FailQueued();
            }
        }

        // Answers both requests never written and requests written by callers but not yet
        // registered by the loop.
        void TConnection::FailQueued() {
            TRequest* raw;
            while (PopNew(&raw)) {
                Adopt(raw)->Fail(FailureText, FailureCode);
            }
            while (Written_.Dequeue(&raw)) {
                Adopt(raw)->Fail(FailureText, FailureCode);
            }
        }

        // Only the loop sends cancels, because it alone checks InFlight_. If the output is busy,
        // its holder sees CancelPending_ on release and comes around again.
        void TConnection::StartCancel(ui64 id) {
            CancelIds_.Enqueue(id);
            CancelPending_.store(1, std::memory_order_seq_cst);
            if (State.load(std::memory_order_seq_cst) == StateConnected && TryTake(OutputLock_)) {
                Post(&TConnection::FlushOnLoop);
            }
        }

        // On success it sets TCP_NODELAY, marks the connection Connected, starts read polling and
        // then flushes what queued up while connecting. Connected is stored first, so later
        // Schedule calls try to flush by themselves.
        void TConnection::OnConnect(TErrorCode code) {
            if (code == 0) {
                try {
                    SetSocketOption(Socket.Native(), IPPROTO_TCP, TCP_NODELAY, 1, "tcp no delay");
                } catch (...) {
                    OnError(CurrentExceptionText(), 0);
                    return;
                }
                State.store(StateConnected, std::memory_order_seq_cst);
                TIntrusivePtr<TConnection> self(this);
                Socket.AsyncPollRead([self](TErrorCode c, IHandlingContext& ctx) { self->OnRead(c, ctx); },
                                     NAsio::NoDeadline);
                if (TryTake(OutputLock_)) {
                    FlushOnLoop();
                }
                return;
            }
            if (code == EIO) {
                // On EIO a one-byte read is tried to get a more specific error code; EIO is kept
                // if the read reports none.
                char byte;
                TErrorCode error = 0;
                Socket.ReadSome(&byte, 1, error);
                code = error ? error : EIO;
            }
            OnError(code);
        }

        // Moves requests written by caller threads into InFlight_ under their ids, on the loop.
        void TConnection::RegisterWritten() {
            TRequest* raw;
            while (Written_.Dequeue(&raw)) {
                TIntrusivePtr<TRequest> request = Adopt(raw);
                const ui64 id = request->Id.load(std::memory_order_relaxed);
                InFlight_[id] = std::move(request);
            }
        }

        // Runs only while OutputLock_ is held; onLoop says whether InFlight_ may be touched and
        // cancels sent. Each pass gives new requests ids, adds them to Out_ and writes when full
        // and at the end. Returning after a false WriteBatch keeps the lock, which OnSend or the
        // failure path then owns.
        void TConnection::FlushOutput(bool onLoop) {
            for (;;) {
                // On the loop, OnError fails everything, in-flight included; off the loop only the
                // queues can be failed. The lock is not released because the connection is
                // finished.
                if (Failed()) {
                    if (onLoop) {
                        OnError(FailureText, 0);
                    } else {
                        FailQueued();
                    }
                    return;
                }
                if (onLoop) {
                    // Cleared before draining, so a cancel enqueued during the drain sets it again
                    // and is caught by the recheck below.
                    CancelPending_.store(0, std::memory_order_seq_cst);
                    RegisterWritten();
                    ui64 id;
                    while (CancelIds_.Dequeue(&id)) {
                        const auto found = InFlight_.find(id);
                        // An id not found was already answered or failed, so nothing is sent for
                        // it.
                        if (found == InFlight_.end()) {
                            continue;
                        }
                        InFlight_.erase(found);
                        Unanswered_.fetch_sub(1, std::memory_order_seq_cst);
                        Out_.AddCancel(id);
                        if (Out_.Full() && !WriteBatch(true, 0)) {
                            return;
                        }
                    }
                } else if (CancelPending_.load(std::memory_order_seq_cst) ||
                           Unanswered_.load(std::memory_order_seq_cst)) {
                    // With answers still to come more requests tend to follow:
                    // the loop gathers them into one write instead of one each.
                    Post(&TConnection::FlushOnLoop);
                    return;
                }
                // Cleared before popping, for the same reason as CancelPending_ above.
                NewRequests_.store(0, std::memory_order_seq_cst);
                ui64 lastId = 0;
                TRequest* raw;
                while (PopNew(&raw)) {
                    TIntrusivePtr<TRequest> request = Adopt(raw);
                    const ui64 id = NewId();
                    request->Id.store(id, std::memory_order_seq_cst);
                    // A cancelled request still uses up an id but is dropped here, releasing the
                    // queue's reference without writing anything.
                    if (request->Cancelled.load(std::memory_order_seq_cst)) {
                        continue;
                    }
                    lastId = id;
                    Unanswered_.fetch_add(1, std::memory_order_seq_cst);
                    Out_.AddRequest(id, request->Location.Service, request->Data, request.Get());
                    if (onLoop) {
                        InFlight_[id] = std::move(request);
                    } else {
                        // Off the loop the request goes to Written_ before its bytes are written,
                        // which OnRead relies on when it registers them.
                        request->Ref();
                        Written_.Enqueue(request.Get());
                    }
                    if (Out_.Full() && !WriteBatch(onLoop, lastId)) {
                        return;
                    }
                }
                if (!Out_.Empty() && !WriteBatch(onLoop, lastId)) {
                    return;
                }
                // Release, then recheck. For example, a Schedule that pushed after our last PopNew
                // failed TryTake because we still held the lock; we see its flag and take the lock
                // again.
                OutputLock_.store(0, std::memory_order_seq_cst);
                if ((NewRequests_.load(std::memory_order_seq_cst) || CancelPending_.load(std::memory_order_seq_cst)) &&
                    TryTake(OutputLock_)) {
                    continue;
                }
                return;
            }
        }

        // On the loop, or with direct writes enabled, it first tries writev with at most 1024
        // parts, retrying on EINTR. If AdvanceIoVector reports the batch done, lastId is marked
        // sent. Otherwise the rest goes to an async write whose completion runs OnSend, and false
        // tells the caller to stop with the lock still held.
        bool TConnection::WriteBatch(bool onLoop, ui64 lastId) {
            TIoVector* vec = Out_.Vector();
            if (onLoop || Options().ClientUseDirectWrite.load(std::memory_order_relaxed)) {
                ssize_t n;
                do {
                    n = writev(Socket.Native(), reinterpret_cast<const iovec*>(vec->Parts),
                               int(std::min<size_t>(vec->Count, 1024)));
                } while (n < 0 && errno == EINTR);
                if (n < 0 && errno != EAGAIN) {
                    // A full socket buffer is no failure: the loop waits for room.
                    const int error = errno;
                    if (onLoop) {
                        OnError(error);
                    } else {
                        TIntrusivePtr<TConnection> self(this);
                        Service.Post([self, error] { self->OnError(error); });
                    }
                    return false;
                }
                // A negative n reaching here can only mean EAGAIN, which is counted as 0 bytes
                // written.
                if (NAsio::AdvanceIoVector(*vec, n < 0 ? 0 : size_t(n))) {
                    if (lastId) {
                        LastSentId.store(lastId, std::memory_order_release);
                    }
                    Out_.Clear();
                    return true;
                }
            }
            TIntrusivePtr<TConnection> self(this);
            Socket.AsyncWriteVector(
                vec, [self, lastId](TErrorCode code, size_t, IHandlingContext&) { self->OnSend(lastId, code); },
                NKiv::DeadlineAfter(Options().ServerOutputDeadline.load()));
            return false;
        }

        // Completes an async write on the loop: an error fails the connection; otherwise lastId
        // counts as sent and flushing goes on, still holding the output.
        void TConnection::OnSend(ui64 lastId, TErrorCode code) {
            if (code) {
                OnError(code);
                return;
            }
            if (lastId) {
                LastSentId.store(lastId, std::memory_order_release);
            }
            Out_.Clear();
            FlushOnLoop();
        }

        void TConnection::HandleMessage(TMessageReader& message) {
            if (message.Type() != Response) {
                // The throw reaches OnRead's catch and fails the whole connection.
                throw kexception() << "unsupported message type: " << char(message.Type());
            }
            const auto found = InFlight_.find(message.Id());
            // Answers for cancelled or already failed ids are dropped.
            if (found == InFlight_.end()) {
                return;
            }
            TIntrusivePtr<TRequest> request = std::move(found->second);
            InFlight_.erase(found);
            Unanswered_.fetch_sub(1, std::memory_order_seq_cst);
            request->Answer(message.Code(), message.Content());
        }

        // Keeps reading until EAGAIN or a short read, then re-arms the poll with no deadline. A
        // full buffer may mean more data, so it reads again.
        void TConnection::OnRead(TErrorCode code, IHandlingContext& ctx) {
            if (code) {
                OnError(code);
                return;
            }
            try {
                for (;;) {
                    ssize_t n;
                    do {
                        n = recv(Socket.Native(), Input.get(), InputSize, 0);
                    } while (n < 0 && errno == EINTR);
                    if (n < 0 && errno == EAGAIN) {
                        ctx.ContinueUseHandler(NAsio::NoDeadline);
                        return;
                    }
                    if (n < 0) {
                        const int error = errno;
                        // A negative result with errno 0 is treated like the peer closing the
                        // connection.
                        if (error) {
                            OnError(error);
                        } else {
                            OnError(ClosedText, 0);
                        }
                        return;
                    }
                    if (n == 0) {
                        OnError(ClosedText, 0);
                        return;
                    }
                    // A request is queued as written before its bytes go out, so
                    // every request answered in these bytes is registered now.
                    if (!Failed()) {
                        RegisterWritten();
                    }
                    // Calls HandleMessage for each message the reader finds in these bytes.
                    Reader_.Feed(Input.get(), size_t(n), [this](TMessageReader& m) { HandleMessage(m); });
                    // A short read means the socket is drained, so it waits for readiness instead
                    // of calling recv again only to hit EAGAIN.
                    if (size_t(n) < InputSize) {
                        ctx.ContinueUseHandler(NAsio::NoDeadline);
                        return;
                    }
                }
            } catch (...) {
                OnError(CurrentExceptionText(), 0);
            }
        }

        // Only the first error records its text and code and cancels the socket's operations. Each
        // call drains the queues and fails every in-flight request with its own text and code 0.
        void TConnection::OnError(const TString& text, int code) {
            ui64 state = State.load(std::memory_order_seq_cst);
            if (state != StateFailed) {
                FailureText = text;
                FailureCode = code;
                State.store(StateFailed, std::memory_order_seq_cst);
                Socket.AsyncCancel();
            }
            FailQueued();
            THashMap<ui64, TIntrusivePtr<TRequest>> inFlight;
            // The map is swapped out first, so it is already empty while the callbacks run.
            inFlight.swap(InFlight_);
            for (auto& [id, request] : inFlight) {
                request->Fail(text, 0);
            }
        }

        // The base flag is checked first; otherwise the request's id is compared with the
        // connection's LastSentId, and success sets the base flag so later calls return early.
        // With no id yet, or with the request or connection link dropped, it reports not sent.
        bool TRequest::THandle::MessageSentCompletely() noexcept {
            if (TSimpleHandle::MessageSentCompletely()) {
                return true;
            }
            TIntrusivePtr<TRequest> request;
            {
                TSpinLockGuard guard(Lock_);
                request = Request_;
            }
            if (!request) {
                return false;
            }
            const ui64 id = request->Id.load(std::memory_order_acquire);
            TIntrusivePtr<TConnection> connection;
            {
                TSpinLockGuard guard(request->Lock);
                connection = request->Connection;
            }
            if (!id || !connection) {
                return false;
            }
            // Ids wrap: one far above the last sent id is an old one, so sent.
            const ui64 last = connection->LastSentId.load(std::memory_order_acquire);
            // For example, after a wrap LastSentId=2 and id=2^64−3: last < id, but id−last =
            // 2^64−5 exceeds the bound, so the id is older and already sent.
            if (last >= id || id - last > ~ui64(0) - (ui64(1) << 32)) {
                SetSent();
                return true;
            }
            return false;
        }

        // It takes the request from the handle and marks it Cancelled, so it is skipped if still
        // unwritten. Only if it also wins TakeHandle (no answer yet) does it ask for a wire
        // cancel, when an id exists, and notify Cancelled. Errors are logged because the method is
        // noexcept, and the base Cancel always runs.
        void TRequest::THandle::Cancel() noexcept {
            if (CancelOnce_.exchange(1, std::memory_order_acq_rel)) {
                return;
            }
            TIntrusivePtr<TRequest> request;
            {
                TSpinLockGuard guard(Lock_);
                request.Swap(Request_);
            }
            if (request) {
                request->Cancelled.store(1, std::memory_order_seq_cst);
                if (TIntrusivePtr<THandle> handle = request->TakeHandle()) {
                    TIntrusivePtr<TConnection> connection = request->TakeConnection();
                    const ui64 id = request->Id.load(std::memory_order_seq_cst);
                    try {
                        if (connection && id) {
                            connection->StartCancel(id);
                        }
                        auto error = MakeHolder<NKiv::TResponseError>();
                        error->Type = NKiv::TResponseError::Cancelled;
                        error->Text = NKiv::CanceledText();
                        handle->NotifyError(std::move(error));
                    } catch (...) {
                        *DebugOutputStream() << "tcp2 canc. " << CurrentExceptionText() << "\n";
                        DebugOutputStream()->Flush();
                    }
                }
            }
            TSimpleHandle::Cancel();
        }

        class TClient {
        public:
            // The executor pool has at least one thread even when the option is 0. Slots are found
            // by the id of the DNS cache entry.
            TClient()
                : Pool_(MakeHolder<NAsio::TIOServiceExecutors>(
                      std::max<ui64>(1, Options().AsioClientThreads.load()))) {
            }

            // The connections go first, so that what they cancel reaches live loops.
            ~TClient() {
                // A connection whose last reference is dropped here runs its destructor, failing
                // every request it still holds.
                Table_.ForEach([](TSlot& slot) { slot.Connection.Reset(); });
                Pool_.reset();
            }

            // A service name that would overflow the header, or data over 0xFFFFFFFF bytes, throws
            // before anything is queued. After resolving, the request and handle are linked both
            // ways and handed to the address's connection.
            NKiv::THandleRef Schedule(const NKiv::TMessage& message, NKiv::IAnswerCallback* callback,
                                      const NKiv::TServiceStatRef& stat) {
                TIntrusivePtr<TRequest> request(new TRequest(message));
                const NKiv::TParsedLocation& location = request->Location;
                if (RequestHeaderSize + location.Service.size() > MaxHeaderSize) {
                    throw kexception() << "tcp2 service name too long: " << location.Service.size();
                }
                if (request->Data.size() > 0xFFFFFFFFull) {
                    throw kexception() << "tcp2 request data too long: " << request->Data.size();
                }
                const TDnsCacheEntry* address = ResolveCached(location.Host, location.GetPort());
                TIntrusivePtr<TRequest::THandle> handle(new TRequest::THandle(message, callback, stat));
                request->Handle = handle;
                handle->Link(request);
                Connection(address)->Schedule(request);
                return handle.Get();
            }

        private:
            struct TSlot {
                TSpinLock Lock;
                TIntrusivePtr<TConnection> Connection;
            };

            // The live connection of an address, made when missing or failed.
            TIntrusivePtr<TConnection> Connection(const TDnsCacheEntry* address) {
                // The slot is read under its lock and a live connection is returned. Otherwise a
                // fresh one is built and installed only if the slot still holds what was seen. For
                // example, two threads both see failed A; the first installs B, and the second
                // sees B, drops its own and returns B.
                TSlot& slot = Table_.Slot(address->Id);
                for (;;) {
                    TIntrusivePtr<TConnection> seen;
                    {
                        TSpinLockGuard guard(slot.Lock);
                        seen = slot.Connection;
                    }
                    if (seen && !seen->Failed()) {
                        return seen;
                    }
                    TIntrusivePtr<TConnection> fresh(new TConnection(Pool_->GetExecutor().GetIOService(), address));
                    TSpinLockGuard guard(slot.Lock);
                    if (slot.Connection.Get() == seen.Get()) {
                        slot.Connection = fresh;
                    }
                }
            }

            THolder<NAsio::TIOServiceExecutors> Pool_;
            NAsio::TSegmentedTable<TSlot> Table_;
        };
    }  // namespace

    NKiv::THandleRef ScheduleClientRequest(const NKiv::TMessage& message, NKiv::IAnswerCallback* callback,
                                           const NKiv::TServiceStatRef& stat) {
        // One client is shared by the whole process and created on first use.
        return Singleton<TClient>()->Schedule(message, callback, stat);
    }
}  // namespace NKivTcp2
