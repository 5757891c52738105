/*
 * Runs the TCP client transport on one dedicated thread inside a coroutine executor.
 * ScheduleTcpRequest builds a request on the caller's thread, including its resolved host and
 * random id, and pushes it through a one-consumer queue. The Dispatch coroutine pops it, files it
 * under the destination of its DNS cache entry, and wakes or creates that destination's
 * connection. Each connection has a sender coroutine, which connects, starts a reader and writes
 * pending requests in batches, and a reader, which matches answers to requests in flight by their
 * first 8 id bytes. When either side ends, the connection retires: it leaves its destination and
 * answers everything in flight or pending with an error text.
 */
#include "library/cpp/kiv/tcp/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>

#include "library/cpp/coroutine/engine/impl.h"
#include "library/cpp/coroutine/engine/network.h"
#include "library/cpp/dns/cache.h"
#include "library/cpp/kiv/little_endian.h"
#include "library/cpp/kiv/pipequeue.h"
#include "library/cpp/kiv/tcp/frame.h"
#include "util/generic/exception.h"
#include "util/generic/hash.h"
#include "util/generic/intrlist.h"
#include "util/generic/ptr.h"
#include "util/generic/singleton.h"
#include "util/generic/vector.h"
#include "util/ksaveload.h"
#include "util/network/init.h"
#include "util/random/random.h"
#include "util/stream/buffered.h"
#include "util/system/thread.h"

namespace NKivTCP {
    namespace {
        using NKiv::TSimpleHandle;

        constexpr ui32 StackSize = 32000;
        constexpr size_t InputBufferSize = 32768;
        // Requests are gathered into writes of about this many bytes.
        constexpr size_t BatchBytes = 7000;
        constexpr size_t HeaderBufferSize = 128;
        // Any nonzero value works here, because the sender only compares Mark with 0 to tell a
        // wake from Sort apart from a plain cancel.
        constexpr i32 WokenMark = 34567;
        // Destinations with smaller cache ids sit in an array.
        constexpr ui64 SmallIdLimit = 128000;

        class TClientConnection;

        // One scheduled request; its frame header and a short service are
        // built in its own buffer, so writing copies no data bytes.
        class TClientRequest: public TThrRefBase, public TIntrusiveListItem<TClientRequest> {
        public:
            // Everything that can throw runs here on the caller's thread: parsing the address, the
            // length check and the DNS lookup. Location views into Addr, which is safe because
            // members are built in declaration order and Addr comes first.
            TClientRequest(const NKiv::TMessage& message, NKiv::IAnswerCallback* callback,
                           const NKiv::TServiceStatRef& stat)
                : Handle(new TSimpleHandle(message, callback, stat))
                , Addr(message.Addr)
                , Data(message.Data)
                , Location(Addr) {
                Length = RequestPayloadLength(Location.Service.size(), Data.size());
                Host = ResolveCachedViaResolverThread(Location.Host, Location.GetPort());
                // The 16-byte id is two random 64-bit words; only the first 8 bytes key the
                // in-flight map.
                NKiv::WriteLittleEndian(Id, NextRandom64(), 8);
                NKiv::WriteLittleEndian(Id + 8, NextRandom64(), 8);
            }

            // The 4 is the length field itself, which L does not count. For example, service "get"
            // with 10 data bytes gives L = 16+4+3+10 = 33 and a 37-byte frame.
            size_t FrameSize() const noexcept { return 4 + size_t(Length); }

            const TIntrusivePtr<TSimpleHandle> Handle;
            const TString Addr;
            const TString Data;
            char Id[RequestIdSize];
            // Views into Addr.
            const NKiv::TParsedLocation Location;
            const TDnsCacheEntry* Host = nullptr;
            ui32 Length = 0;
            // Holds L, the id and S (24 bytes), then the service when it fits in the remaining 104
            // bytes.
            char Header[HeaderBufferSize];
        };

        using TClientRequestRef = TIntrusivePtr<TClientRequest>;

        // A sender waiting for requests, on the sender's stack.
        struct TSenderWaiter: public TIntrusiveListItem<TSenderWaiter> {
            explicit TSenderWaiter(TCont* cont) noexcept : Cont(cont) {}

            TCont* Cont;
            // Set to WokenMark by Sort before requeueing; it stays 0 when the sleep ends for any
            // other reason.
            i32 Mark = 0;
        };

        // All requests to one DNS cache entry (same host text and port).
        struct TDestination {
            explicit TDestination(const TDnsCacheEntry* host) noexcept : Host(host) {}
            // Pending requests are released without an answer.
            ~TDestination() {
                // The intrusive list does not own its items, so the reference taken for each
                // pushed request is dropped here by hand.
                while (TClientRequest* request = Pending.PopFront()) {
                    request->UnRef();
                }
            }

            // Not yet written, in arrival order; each holds a reference.
            TIntrusiveList<TClientRequest> Pending;
            TIntrusiveList<TSenderWaiter> Waiters;
            // At most one.
            TClientConnection* Connection = nullptr;
            const TDnsCacheEntry* Host;
        };

        // Answers every pending request of the destination with `text`.
        void FailPending(TDestination& destination, const TString& text) {
            while (TClientRequest* request = destination.Pending.PopFront()) {
                // held keeps the request alive after the list's reference is dropped, until its
                // handle has been notified.
                const TClientRequestRef held(request);
                request->UnRef();
                held->Handle->NotifyErrorText(text);
            }
        }

        // One connection of a destination, shared by its sender and its
        // reader (both on the client thread).
        class TClientConnection {
        public:
            explicit TClientConnection(TDestination* destination) noexcept : Destination_(destination) {}

            // The count is plain rather than atomic because every user runs on the client thread.
            // The sender and the reader each hold one reference, and the connection deletes itself
            // when the last one leaves.
            void Ref() noexcept { ++Refs_; }
            void UnRef() noexcept {
                if (--Refs_ == 0) {
                    delete this;
                }
            }

            // Entry point of the sender coroutine that Sort creates right after it constructs the
            // connection.
            static void SendLoop(TCont* cont, void* arg) { static_cast<TClientConnection*>(arg)->Send(cont); }

        private:
            static void ReadLoop(TCont* cont, void* arg) { static_cast<TClientConnection*>(arg)->Read(cont); }

            void Send(TCont* cont) {
                // Taken before the first wait, so a reader that finishes first cannot delete the
                // connection under the sender.
                Ref();
                Sender_ = cont;
                try {
                    Connect(cont);
                    // The reader is created only after a successful connect, so a failed connect
                    // ends with Reader_ still null.
                    Reader_ = cont->Executor()->Create(&ReadLoop, this, "recv");
                    WriteRequests(cont);
                    // Reached when WriteRequests returns after a cancel or a retirement; Retire
                    // does nothing if the reader already retired the connection.
                    Retire("shutdown");
                } catch (...) {
                    Retire(CurrentExceptionText());
                }
                Sender_ = nullptr;
                // Without its sender the connection takes no more requests:
                // the reader has nothing left to wait for.
                if (Reader_) {
                    Reader_->Cancel();
                }
                UnRef();
            }

            void Connect(TCont* cont) {
                // This status is reported when the entry holds no address at all.
                int status = EHOSTUNREACH;
                for (const addrinfo* address = Destination_->Host->Addr.Info(); address;
                     address = address->ai_next) {
                    status = ContConnectD(cont, Socket_, *address, TContExecutor::NoDeadline);
                    // A timeout or a cancel stops the walk; any other error moves on to the next
                    // address.
                    if (status == 0 || status == ETIMEDOUT || status == ECANCELED) {
                        break;
                    }
                }
                if (status != 0) {
                    throw TThrowLocation("library/cpp/kiv/tcp", 459) + TSystemError(status) << "can't connect";
                }
                // Disables Nagle's algorithm so that each batch goes out at once; coalescing is
                // done by WriteRequests instead.
                SetSocketOption(Socket_, IPPROTO_TCP, TCP_NODELAY, 1, "tcp no delay");
            }

            void WriteRequests(TCont* cont) {
                TVector<TClientRequestRef> batch;
                TVector<TIoVectorPart> parts;
                for (;;) {
                    while (Destination_->Pending.Empty()) {
                        // The waiter lives on this stack and is unlinked before the scope ends, so
                        // the destination's list never points at a dead frame.
                        TSenderWaiter waiter(cont);
                        Destination_->Waiters.PushBack(&waiter);
                        const int status = cont->SleepUntil(TContExecutor::NoDeadline);
                        waiter.Unlink();
                        // Only a cancel that no wake from Sort preceded ends the wait here. After
                        // a wake, the loop rechecks Pending, and the check below handles the
                        // cancel.
                        if (waiter.Mark == 0 && status == ECANCELED) {
                            return;
                        }
                    }
                    // A retired connection must not take requests meant for
                    // its successor.
                    if (Retired_ || cont->Cancelled()) {
                        return;
                    }

                    size_t total = 0;
                    batch.clear();
                    parts.clear();
                    // Each batch takes at least one request, then more until the total reaches
                    // BatchBytes. For example, three 3000-byte frames total 6000 after two, which
                    // is still under the limit, so the batch takes the third and reaches 9000
                    // bytes.
                    while (!Destination_->Pending.Empty() && (batch.empty() || total < BatchBytes)) {
                        TClientRequest* request = Destination_->Pending.PopFront();
                        batch.push_back(TClientRequestRef(request));
                        request->UnRef();  // the list's reference now lives in the batch
                        total += request->FrameSize();
                    }
                    for (const TClientRequestRef& request : batch) {
                        AddFrameParts(*request, parts);
                        // A key already in flight is replaced; its request is
                        // released unanswered.
                        InFlight_[RequestIdKey(TStringBuf(request->Id, RequestIdSize))] = request;
                    }
                    // A broken connection shows in the reader.
                    TIoVector vector{parts.data(), parts.size()};
                    // The parts point into requests that batch and InFlight_ hold, so they remain
                    // alive until the write returns.
                    ContWriteVectorD(cont, Socket_, vector);
                }
            }

            // Fills the request's own header: L, then the id, then S at offset 20. A 10-byte
            // service is copied in behind it and sent as one 34-byte part. A 200-byte service
            // exceeds the 104 spare bytes and goes as a separate part pointing into Addr.
            static void AddFrameParts(TClientRequest& request, TVector<TIoVectorPart>& parts) {
                const TStringBuf service = request.Location.Service;
                char* header = request.Header;
                WriteLE32(header, request.Length);
                std::memcpy(header + 4, request.Id, RequestIdSize);
                WriteLE32(header + 4 + RequestIdSize, static_cast<ui32>(service.size()));
                if (service.size() <= HeaderBufferSize - RequestHeaderSize) {
                    std::memcpy(header + RequestHeaderSize, service.data(), service.size());
                    parts.push_back(TIoVectorPart{header, RequestHeaderSize + service.size()});
                } else {
                    parts.push_back(TIoVectorPart{header, RequestHeaderSize});
                    parts.push_back(TIoVectorPart{service.data(), service.size()});
                }
                if (!request.Data.empty()) {
                    parts.push_back(TIoVectorPart{request.Data.data(), request.Data.size()});
                }
            }

            void Read(TCont* cont) {
                Ref();
                // The text for a clean close between frames; any other exception replaces it.
                TString text = "service close connection";
                try {
                    TContIO io(Socket_, cont);
                    TBufferedInput input(&io, InputBufferSize);
                    TVector<char> payload;
                    while (ReadFramePayload(input, payload)) {
                        const TResponseView response = ParseResponsePayload(TStringBuf(payload.data(), payload.size()));
                        const auto found = InFlight_.find(RequestIdKey(response.RequestId));
                        // An answer nobody waits for is dropped.
                        if (found != InFlight_.end()) {
                            // The request is moved out and erased before its callback runs.
                            const TClientRequestRef request = std::move(found->second);
                            InFlight_.erase(found);
                            request->Handle->NotifyData(TString(response.Data), TString(),
                                                        NKiv::EmptyHeadersInstance());
                        }
                    }
                } catch (const TLoadEOF&) {
                    // The server closed inside a frame: as good as between frames.
                } catch (...) {
                    text = CurrentExceptionText();
                }
                Reader_ = nullptr;
                // A dead connection is retired at once, so the next request
                // to the destination connects afresh.
                Retire(text);
                // Cancelling the sender ends its sleep or write, so it exits and drops its
                // reference.
                if (Sender_) {
                    Sender_->Cancel();
                }
                UnRef();
            }

            // Leaves the destination and answers every request in flight and
            // every pending one with `text`; only the first call acts.
            void Retire(const TString& text) {
                if (Retired_) {
                    return;
                }
                Retired_ = true;
                // Clearing the slot makes Sort start a new connection for the destination's next
                // request.
                if (Destination_->Connection == this) {
                    Destination_->Connection = nullptr;
                }
                THashMap<ui64, TClientRequestRef> inFlight;
                // Swapped out first, so InFlight_ is already empty while the callbacks run.
                inFlight.swap(InFlight_);
                for (auto& entry : inFlight) {
                    entry.second->Handle->NotifyErrorText(text);
                }
                // Requests still waiting at the destination fail with the same text.
                FailPending(*Destination_, text);
            }

            ui64 Refs_ = 0;
            TDestination* const Destination_;
            TSocketHandle Socket_;
            THashMap<ui64, TClientRequestRef> InFlight_;
            TCont* Sender_ = nullptr;
            TCont* Reader_ = nullptr;
            bool Retired_ = false;
        };

        class TClient {
        public:
            TClient() : Thread_(TThread::TParams(&RunThread, this)) { Thread_.Start(); }

            ~TClient() {
                // A null pointer is the stop mark that ends Dispatch.
                Queue_.Push(nullptr);
                Thread_.Join();
                // Requests queued after the stop mark are released unanswered.
                TClientRequest* request = nullptr;
                while (Queue_.Pop(request)) {
                    if (request) {
                        request->UnRef();
                    }
                }
            }

            void Schedule(TClientRequestRef request) {
                // Release hands the reference to the queue; Sort later moves it into the
                // destination's Pending list.
                Queue_.Push(request.Release());
            }

        private:
            static void* RunThread(void* arg) {
                TClient* self = static_cast<TClient*>(arg);
                TContExecutor executor(StackSize);
                // Returns once every coroutine has ended; Dispatch cancels the others before it
                // finishes.
                executor.Execute(&Dispatch, self);
                return nullptr;
            }

            static void Dispatch(TCont* cont, void* arg) {
                TClient* self = static_cast<TClient*>(arg);
                TClientRequest* request = nullptr;
                bool wokeSender = false;
                for (;;) {
                    if (!self->Queue_.Pop(request)) {
                        // Woken senders write before the dispatcher spends
                        // system calls on going to sleep.
                        if (wokeSender) {
                            wokeSender = false;
                            cont->Yield();
                            continue;
                        }
                        // This form of Pop waits on the coroutine until something arrives; when it
                        // fails, the dispatcher ends.
                        if (!self->Queue_.Pop(cont, request)) {
                            break;
                        }
                    }
                    if (!request) {
                        break;
                    }
                    wokeSender |= self->Sort(cont, request);
                }
                // Cancels every sender and reader; the resulting Retire calls answer the requests
                // still outstanding.
                cont->Executor()->CancelAll();
            }

            // Hands the request to its destination; true when that woke its sender.
            bool Sort(TCont* cont, TClientRequest* request) {
                TDestination& destination = DestinationOf(request->Host);
                destination.Pending.PushBack(request);  // the queue's reference goes with it
                TSenderWaiter* const waiter = destination.Waiters.PopFront();
                if (waiter) {
                    waiter->Mark = WokenMark;
                    waiter->Cont->Requeue();
                }
                // A destination has at most one connection, so a request that arrives while it
                // connects simply waits in Pending.
                if (!destination.Connection) {
                    destination.Connection = new TClientConnection(&destination);
                    cont->Executor()->Create(&TClientConnection::SendLoop, destination.Connection, "send");
                }
                return waiter != nullptr;
            }

            TDestination& DestinationOf(const TDnsCacheEntry* host) {
                const ui64 id = host->Id;
                THolder<TDestination>* slot;
                // Small ids index a vector that at least doubles when it grows. For example, id 10
                // on an empty vector resizes it to 11, and then id 12 resizes it to max(13, 22) =
                // 22. Larger ids go to the hash map.
                if (id < SmallIdLimit) {
                    if (id >= Small_.size()) {
                        Small_.resize(std::max<size_t>(id + 1, 2 * Small_.size()));
                    }
                    slot = &Small_[id];
                } else {
                    slot = &Large_[id];
                }
                // Destinations are kept until the client is destroyed; their destructors release
                // whatever is still pending.
                if (!*slot) {
                    *slot = MakeHolder<TDestination>(host);
                }
                return **slot;
            }

            NKiv::TOneConsumerPipeQueue<TClientRequest> Queue_;
            TVector<THolder<TDestination>> Small_;
            THashMap<ui64, THolder<TDestination>> Large_;
            // Last: started once everything above is built.
            TThread Thread_;
        };
    }  // namespace

    NKiv::THandleRef ScheduleTcpRequest(const NKiv::TMessage& message, NKiv::IAnswerCallback* callback,
                                        const NKiv::TServiceStatRef& stat) {
        TClient* client = Singleton<TClient>();
        // Parsing, resolving or the length check may throw here, in which case nothing is queued.
        TClientRequestRef request(new TClientRequest(message, callback, stat));
        // The handle is taken before the request moves into the queue, since after that the client
        // thread may already own and release the request.
        NKiv::THandleRef handle(request->Handle.Get());
        client->Schedule(std::move(request));
        return handle;
    }
}  // namespace NKivTCP
