/*
 * Runs one "udp" socket with two threads per worker. The receive thread reads datagrams, hands
 * requests to the callback as TRequest objects, and matches responses against a TPendingTable of
 * client requests that it alone owns and expires. The send thread drains a lock-free queue,
 * checksums each datagram and sends it. Other threads reach the receive thread only through
 * NewRequests_, and the send thread only through SendQueue_ and SendEvent_. Shutdown follows a
 * fixed order: StopRequested_ is set, a stop datagram goes to the socket's own loopback address,
 * the receive thread ends and queues a null datagram that ends the send thread, and only then is
 * the socket closed.
 */
#include "library/cpp/kiv/udp/proto.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "library/cpp/kiv/utils.h"
#include "util/datetime/monotonic.h"
#include "util/generic/exception.h"
#include "util/stream/debug.h"

namespace NUdp {
    namespace {
        constexpr TStringBuf Location = "library/cpp/kiv/udp";
        // How long Stop waits for the receive thread before sending the stop datagram again.
        constexpr ui64 StopResendPeriod = 200000;

        // Flushes at once, so a report from a worker thread is not held back in the stream's
        // buffer.
        void ReportToDebug(TStringBuf text) {
            *DebugOutputStream() << text << "\n";
            DebugOutputStream()->Flush();
        }

        // The loopback address of the same family and port as `local`.
        NAddr::TOpaqueAddr LoopbackOf(const NAddr::IRemoteAddr& local) {
            NAddr::TOpaqueAddr loopback(local);
            sockaddr* addr = loopback.MutableAddr();
            if (addr->sa_family == AF_INET) {
                reinterpret_cast<sockaddr_in*>(addr)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            } else if (addr->sa_family == AF_INET6) {
                // Flow label and scope id stay as bound.
                reinterpret_cast<sockaddr_in6*>(addr)->sin6_addr = in6addr_loopback;
            } else {
                throw TThrowLocation(Location, 76) + kexception() << "unsupported";
            }
            return loopback;
        }

        // Compares only family, port and host; for IPv6 the flow label and scope id are ignored.
        // Families other than IPv4 and IPv6 never match.
        bool SameHostAndPort(const sockaddr* a, const sockaddr* b) noexcept {
            if (a->sa_family != b->sa_family) {
                return false;
            }
            if (a->sa_family == AF_INET) {
                const auto* x = reinterpret_cast<const sockaddr_in*>(a);
                const auto* y = reinterpret_cast<const sockaddr_in*>(b);
                return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
            }
            if (a->sa_family == AF_INET6) {
                const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
                const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
                return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
            }
            return false;
        }
    }  // namespace

    // An incoming request: the packet's fields, where it came from, and the
    // worker that sends the reply.
    class TProto::TRequest: public NKiv::IRequest {
    public:
        // Copies the sender address because `from` is a local of ReceiveOnce. The reference to the
        // worker lets SendReply queue the reply after that call has returned.
        TRequest(TRequestPacket packet, const NAddr::IRemoteAddr& from, TProtoRef worker)
            : Packet_(std::move(packet))
            , From_(MakeHolder<NAddr::TOpaqueAddr>(from))
            , Host_(KivUtils::RemoteHostText(from))
            , Worker_(std::move(worker)) {}

        TStringBuf Scheme() const override { return "udp"; }
        TString RemoteHost() const override { return Host_; }
        TStringBuf Service() const override { return Packet_.Service; }
        TStringBuf Data() const override { return Packet_.Data; }
        TStringBuf RequestId() const override { return Packet_.RequestId; }
        bool Canceled() const override { return false; }

        // The first reply takes the sender's address along; later ones are dropped.
        void SendReply(TData& data) override {
            if (!From_) {
                return;
            }
            auto datagram = MakeHolder<TDatagram>(std::move(From_));
            // The reply carries the request's own id, so the client's receive thread finds its
            // pending record through TPendingTable::Take. The checksum is added later by the send
            // thread.
            TPacketOutput(*datagram)
                .Type(EPacketType::Response)
                .String(Packet_.RequestId)
                .String(TStringBuf(data.data(), data.size()));
            TData().swap(data);
            Worker_->SendPacket(std::move(datagram));
        }

        // No error datagram exists: the client sees a time-out.
        void SendError(i32, const TString&) override {}

    private:
        const TRequestPacket Packet_;
        THolder<NAddr::IRemoteAddr> From_;
        const TString Host_;
        // Keeps the worker alive as long as the request exists, even after TProtos has let it go.
        const TProtoRef Worker_;
    };

    // Truncates to whole seconds: a reading of 12.9 s gives the stamp 12.
    ui64 TimeoutStamp() noexcept {
        return static_cast<ui64>(MonotonicSeconds());
    }

    // Walks the age list rather than the map, so each record is deleted once. Handles still
    // pending are dropped without an answer.
    TPendingTable::~TPendingTable() {
        while (TPendingRequest* request = ByAge_.PopFront()) {
            delete request;
        }
    }

    // The map slot is created null for a new id. For a duplicate id the older record is deleted
    // first, which also takes it off the age list, and the slot then owns the new record. The new
    // record goes to the back of the age list, which Expire reaches last.
    void TPendingTable::Add(THolder<TPendingRequest> request) {
        TPendingRequest*& slot = ById_[request->RequestId];
        delete slot;
        slot = request.release();
        ByAge_.PushBack(slot);
    }

    // The record leaves both the map and the age list, and the caller owns it. An unknown id
    // yields null, for example a response to a request that has already timed out.
    THolder<TPendingRequest> TPendingTable::Take(TStringBuf requestId) {
        const auto found = ById_.find(TString(requestId));
        if (found == ById_.end()) {
            return nullptr;
        }
        THolder<TPendingRequest> request(found->second);
        ById_.erase(found);
        request->Unlink();
        return request;
    }

    // Walks from the front and stops at the first record that is not yet due. With
    // RequestTimeoutUnits 121 and a stamp of 1000, now 1120 keeps the record (120 < 121) and now
    // 1121 expires it. A stamp at or ahead of `now` also stops the walk, so the unsigned
    // difference never wraps.
    void TPendingTable::Expire(ui64 now) {
        while (TPendingRequest* oldest = ByAge_.Front()) {
            if (now <= oldest->Stamp || now - oldest->Stamp < RequestTimeoutUnits) {
                return;
            }
            // Take removes the record from the map and the list before the handle is told;
            // `request` deletes the record when it goes out of scope.
            THolder<TPendingRequest> request = Take(oldest->RequestId);
            request->Handle->NotifyErrorText("request timeout");
        }
    }

    // A TNetworkAddress built from a port alone resolves to the wildcard addresses, one entry per
    // family the host offers, and each entry gets its own socket. The first failure throws out of
    // the loop.
    TVector<TBoundSocket> BindSockets(ui16 port) {
        TVector<TBoundSocket> bound;
        const TNetworkAddress wildcard(port);
        for (const addrinfo* info = wildcard.Info(); info; info = info->ai_next) {
            TSocketHandle socket(::socket(info->ai_family, SOCK_DGRAM, IPPROTO_UDP));
            if (socket.Closed()) {
                throw TThrowLocation(Location, 329) + TSystemError() << "can not create socket";
            }
            // Keeps the IPv6 socket off the IPv4 port; fails harmlessly on IPv4 sockets.
            const int on = 1;
            setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
            if (bind(socket, info->ai_addr, info->ai_addrlen) != 0) {
                throw TThrowLocation(Location, 335) + TBindError()
                    << "can not bind " << NAddr::FormatAddress(NAddr::TAddrInfo(info));
            }
            bound.push_back(TBoundSocket{std::move(socket), info->ai_family});
        }
        return bound;
    }

    // The threads are only constructed here with `this`; they run from Start below, after Local_
    // and StopDestination_ are set.
    TProto::TProto(IRequestCallback* callback, TSocketHandle socket)
        : Callback_(callback)
        , Socket_(std::move(socket))
        , ReceiveThread_(&ReceiveProc, this)
        , SendThread_(&SendProc, this) {
        // The time-outs are set before either thread starts, so the receive thread's first
        // recvfrom already wakes at least once per receive time-out and can see StopRequested_.
        SetSocketTimeoutOption(Socket_, SO_RCVTIMEO, "recv timeout");
        SetSocketTimeoutOption(Socket_, SO_SNDTIMEO, "send timeout");
        if (getsockname(Socket_, Local_.MutableAddr(), Local_.LenPtr()) != 0) {
            throw TSystemError() << "getsockname() failed";
        }
        // Computed before the receive thread starts, because IsOwnStop reads it from that thread
        // without a lock.
        StopDestination_ = LoopbackOf(Local_);
        ReceiveThread_.Start();
        try {
            SendThread_.Start();
        } catch (...) {
            // Stops the receive thread as Stop does. The stop datagram is only queued, because no
            // send thread runs, so the receive thread ends at its next receive time-out:
            // StopRequested_ is already set by then.
            Stopped_ = true;
            StopRequested_.store(true);
            SendStopPacket();
            ReceiveThread_.Join();
            throw;
        }
    }

    // Stop joins both threads first, so nothing else touches the queues while they are drained.
    // What remains are requests scheduled after the receive thread last looked and datagrams
    // queued after the null that ended the send thread. Both are freed unsent, and a freed pending
    // request leaves its handle unanswered.
    TProto::~TProto() {
        Stop();
        TPendingRequest* request = nullptr;
        while (NewRequests_.Dequeue(&request)) {
            delete request;
        }
        TDatagram* datagram = nullptr;
        while (SendQueue_.Dequeue(&datagram)) {
            delete datagram;
        }
    }

    // Enqueues the raw pointer before releasing it, so the holder still frees the datagram if
    // Enqueue throws. SendEvent_ resets itself, and a signal given while the send thread is not
    // waiting stays set, so a wake-up between its empty dequeue and its wait is not lost.
    void TProto::SendPacket(THolder<TDatagram> datagram) {
        SendQueue_.Enqueue(datagram.get());
        (void)datagram.release();
        SendEvent_.Signal();
    }

    // No event is signalled. The receive thread drains this queue at each wake-up, at the latest
    // after one receive time-out, and it files the record before the response that woke it is
    // matched.
    void TProto::Schedule(THolder<TPendingRequest> request) {
        NewRequests_.Enqueue(request.get());
        (void)request.release();
    }

    // The text is only filler; ReceiveOnce decides on the type and the sender address alone.
    void TProto::SendStopPacket() {
        auto datagram = MakeHolder<TDatagram>(MakeHolder<NAddr::TOpaqueAddr>(StopDestination_));
        TPacketOutput(*datagram).Type(EPacketType::Stop).String("stop packet");
        SendPacket(std::move(datagram));
    }

    // StopRequested_ is set before the first stop datagram leaves, since IsOwnStop rejects one
    // that arrives earlier. The datagram is resent every StopResendPeriod microseconds (0.2 s)
    // until ReceiveEnded_ is set. The receive thread is joined first because it queues the null
    // that ends the send thread. The socket is closed only after both threads that use it have
    // ended.
    void TProto::Stop() {
        if (Stopped_) {
            return;
        }
        Stopped_ = true;
        StopRequested_.store(true, std::memory_order_seq_cst);
        do {
            SendStopPacket();
        } while (!ReceiveEnded_.WaitUntil(NKiv::DeadlineAfter(StopResendPeriod)));
        ReceiveThread_.Join();
        SendThread_.Join();
        Socket_.Close();
    }

    // Both checks are needed: the flag rejects a stop datagram that arrives before Stop began, and
    // the address check rejects one from any other sender.
    bool TProto::IsOwnStop(const NAddr::IRemoteAddr& from) const noexcept {
        return StopRequested_.load(std::memory_order_seq_cst) &&
               SameHostAndPort(from.SockAddr(), StopDestination_.SockAddr());
    }

    void* TProto::ReceiveProc(void* self) {
        static_cast<TProto*>(self)->ReceiveLoop();
        return nullptr;
    }

    void* TProto::SendProc(void* self) {
        static_cast<TProto*>(self)->SendLoop();
        return nullptr;
    }

    // An exception from one datagram (a short packet, a bad checksum, a failed receive) is
    // reported, and the loop goes on, so such a datagram never ends the worker. The inner scope
    // destroys the table and the buffer before ReceiveEnded_ is set, so Stop does not return while
    // unanswered pending requests still exist.
    void TProto::ReceiveLoop() {
        SetHighestThreadPriority();
        {
            TPendingTable table;
            const THolder<char[]> buffer(new char[MaxPacketSize]);
            bool running = true;
            while (running) {
                try {
                    running = ReceiveOnce(table, buffer.get());
                } catch (...) {
                    ReportToDebug(CurrentExceptionText());
                }
            }
            // The send thread ends after what is queued before this.
            SendPacket(nullptr);
        }
        ReceiveEnded_.Signal();
    }

    bool TProto::ReceiveOnce(TPendingTable& table, char* buffer) {
        NAddr::TOpaqueAddr from;
        const ssize_t got = recvfrom(Socket_, buffer, MaxPacketSize, MSG_WAITALL, from.MutableAddr(), from.LenPtr());
        // Saved at once because CheckTimeouts below runs handle notifications that may change
        // errno.
        const int error = errno;
        // Whatever woke the thread (a datagram of any kind, a signal, the
        // receive time-out), the time-outs are looked at: a socket that never
        // stays quiet for a whole receive time-out still lets its old requests
        // go. New requests are filed here too, before a response looks for one.
        CheckTimeouts(table);

        if (got < 0) {
            if (error == EINTR) {
                return true;
            }
            if (error != EAGAIN && error != EWOULDBLOCK) {
                // Restored because TSystemError takes its code from errno.
                errno = error;
                throw TThrowLocation(Location, 124) + TSystemError() << "recv failed";
            }
            // A quiet socket still ends once Stop asked, even if no stop datagram gets through.
            return !StopRequested_.load(std::memory_order_seq_cst);
        }
        const TStringBuf packet(buffer, static_cast<size_t>(got));
        // Checked before the checksum and the type byte are read. The thrown error is reported by
        // ReceiveLoop and the datagram is dropped.
        if (packet.size() < MinPacketSize) {
            throw TThrowLocation(Location, 157) + kexception() << "small packet";
        }
        if (!ChecksumMatches(packet)) {
            throw TThrowLocation(Location, 161) + kexception() << "bad checksum";
        }
        // Unknown type values fall to the default case and are ignored.
        const auto type = static_cast<EPacketType>(packet[TypeOffset]);
        TPacketInput in(packet);
        switch (type) {
            case EPacketType::Request:
                // A client worker has no callback, so a request sent to its port is dropped
                // without a reply.
                if (Callback_) {
                    Callback_->OnRequest(MakeHolder<TRequest>(ReadRequestPacket(in), from, TProtoRef(this)));
                }
                return true;
            case EPacketType::Response: {
                const TResponsePacket response = ReadResponsePacket(in);
                // A response whose id is not pending is dropped: it timed out, was already
                // answered, or was never sent from here.
                if (THolder<TPendingRequest> request = table.Take(response.RequestId)) {
                    request->Handle->NotifyData(response.Data, TString(), NKiv::EmptyHeadersInstance());
                }
                return true;
            }
            case EPacketType::Stop:
                // Anyone can send this datagram: only our own, after Stop, counts.
                return !IsOwnStop(from);
            default:
                return true;
        }
    }

    // Moves each newly scheduled record into the table, which then owns it, and then expires
    // records against a single clock reading.
    void TProto::CheckTimeouts(TPendingTable& table) {
        TPendingRequest* request = nullptr;
        while (NewRequests_.Dequeue(&request)) {
            table.Add(THolder<TPendingRequest>(request));
        }
        table.Expire(TimeoutStamp());
    }

    // Waits on SendEvent_ only while the queue is empty. A failed sendto is only reported: the
    // datagram is dropped, and for a request the client sees a time-out.
    void TProto::SendLoop() {
        SetHighestThreadPriority();
        while (true) {
            TDatagram* next = nullptr;
            while (!SendQueue_.Dequeue(&next)) {
                SendEvent_.WaitUntil(NKiv::NoDeadline);
            }
            if (!next) {
                return;
            }
            const THolder<TDatagram> datagram(next);
            WriteChecksum(datagram->Bytes);
            if (sendto(Socket_, datagram->Bytes.data(), datagram->Bytes.size(), 0, datagram->Address->SockAddr(),
                       datagram->Address->SockLen()) < 0) {
                const char* text = strerror(errno);
                ReportToDebug(text ? text : "(null)");
            }
        }
    }

    // Each Stop ends the worker's threads and closes its socket. A worker still referenced by an
    // unanswered TRequest outlives this; replies it queues later are freed unsent by its
    // destructor.
    TProtos::~TProtos() {
        for (auto& [family, worker] : Workers_) {
            worker->Stop();
        }
    }

    // The old worker of the same family is stopped before the new one takes its slot. If a TProto
    // constructor throws, the sockets not yet used stay in the vector, which is then not cleared.
    void TProtos::Start(IRequestCallback* callback, TVector<TBoundSocket>& sockets) {
        for (TBoundSocket& socket : sockets) {
            TProtoRef worker(new TProto(callback, std::move(socket.Socket)));
            TProtoRef& slot = Workers_[socket.Family];
            if (slot) {
                slot->Stop();
            }
            slot = std::move(worker);
        }
        sockets.clear();
    }

    TProto* TProtos::Find(int family) const noexcept {
        const auto found = Workers_.find(family);
        return found == Workers_.end() ? nullptr : found->second.Get();
    }
}  // namespace NUdp
