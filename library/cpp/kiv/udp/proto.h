#pragma once

// The worker of one bound "udp" socket: a receive thread that hands requests
// to the server callback, matches responses to pending client requests and
// expires old ones, and a send thread that checksums and sends queued
// datagrams. Other threads reach a worker only through its lock-free queues.
//
//   TVector<NUdp::TBoundSocket> sockets = NUdp::BindSockets(0);
//   NUdp::TProtos workers;
//   workers.Start(&server, sockets);      // one worker per address family

#include <atomic>

#include "library/cpp/kiv/handle.h"
#include "library/cpp/kiv/protocol.h"
#include "library/cpp/kiv/udp/packet.h"
#include "library/cpp/lockfree/queue.h"
#include "util/generic/hash.h"
#include "util/generic/intrlist.h"
#include "util/generic/ptr.h"
#include "util/generic/refcount.h"
#include "util/generic/vector.h"
#include "util/network/socket.h"
#include "util/system/event.h"
#include "util/system/thread.h"

namespace NUdp {
    // A client request's handle. Cancel only settles the statistics: nothing
    // is sent, and the request stays pending until its response or time-out.
    class TUdpHandle: public NKiv::TNotifyHandle {
    public:
        using TNotifyHandle::TNotifyHandle;
    };

    using TUdpHandleRef = TIntrusivePtr<TUdpHandle>;

    // Time-out stamps count seconds of the monotonic clock; a request pending
    // for RequestTimeoutUnits of them is answered "request timeout". (A jump
    // back of the time-stamp counter, as a virtual machine restored on
    // another host sees, would hold every pending request until the count
    // came back.)
    ui64 TimeoutStamp() noexcept;
    inline constexpr ui64 RequestTimeoutUnits = 121;
    // The longest a receive thread sleeps in one receive (the sockets' receive
    // time-out): it looks at the time-outs at least this often.
    inline constexpr ui64 ReceiveTimeoutSeconds = SocketTimeoutSeconds;

    // A client request waiting for its response. Deleting it takes it off the
    // time-out list and drops the handle unanswered.
    struct TPendingRequest: public TIntrusiveListItem<TPendingRequest> {
        TString RequestId;
        TUdpHandleRef Handle;
        NKiv::TMessage Message;
        ui64 Stamp = 0;
    };

    // The requests a receive thread waits on: by id, and oldest first.
    class TPendingTable {
    public:
        TPendingTable() = default;
        TPendingTable(const TPendingTable&) = delete;
        TPendingTable& operator=(const TPendingTable&) = delete;
        // Drops the records left, unanswered.
        ~TPendingTable();

        // Files a record at the end of the time-out list; one already pending
        // under the same id is deleted.
        void Add(THolder<TPendingRequest> request);
        // Takes out the record of `requestId`; null when none is pending.
        THolder<TPendingRequest> Take(TStringBuf requestId);
        // Answers "request timeout" to the records from the oldest on, up to the
        // first one that is younger than RequestTimeoutUnits at `now` (or whose
        // stamp is not behind `now`), and removes them.
        void Expire(ui64 now);
        size_t Size() const noexcept { return ById_.size(); }

    private:
        THashMap<TString, TPendingRequest*> ById_;
        TIntrusiveList<TPendingRequest> ByAge_;
    };

    // A bound socket waiting for its worker.
    struct TBoundSocket {
        TSocketHandle Socket;
        int Family = 0;
    };

    // A socket could not be bound.
    class TBindError: public TSystemError {};

    // Binds one datagram socket per wildcard address of `port`. Throws
    // TSystemError "can not create socket" or TBindError "can not bind " +
    // address; sockets bound before a failure are closed.
    TVector<TBoundSocket> BindSockets(ui16 port);

    // The worker of one socket. Requests it received hold a reference, so a
    // late reply after Stop finds the worker (and is dropped with it).
    class alignas(64) TProto: public TThrRefBase {
    public:
        // Takes the socket, sets its receive and send time-outs and
        // starts the receive thread, then the send thread. A null callback
        // makes a client worker, which ignores requests.
        TProto(IRequestCallback* callback, TSocketHandle socket);
        TProto(const TProto&) = delete;
        TProto& operator=(const TProto&) = delete;
        // Stops the threads if Stop has not; frees what the queues still hold.
        ~TProto() override;

        // Queues a datagram for the send thread, which writes its checksum;
        // null ends the send thread.
        void SendPacket(THolder<TDatagram> datagram);
        // Queues a client request; the receive thread files it before it looks
        // at the next response.
        void Schedule(THolder<TPendingRequest> request);
        // Stops both threads and closes the socket; later calls do nothing.
        // The receive thread obeys a stop datagram only from the worker's own
        // socket and only once this has begun; the datagram is resent until
        // the receive thread has ended, so a lost one cannot hang the caller.
        void Stop();

        // The bound address of the socket (its port is the kernel's when 0 was asked).
        const NAddr::IRemoteAddr& LocalAddress() const noexcept { return Local_; }
        int Family() const noexcept { return Local_.SockAddr()->sa_family; }

        class TRequest;

    private:
        static void* ReceiveProc(void* self);
        static void* SendProc(void* self);
        void ReceiveLoop();
        void SendLoop();
        // One datagram (or receive time-out); false once the worker is to stop.
        bool ReceiveOnce(TPendingTable& table, char* buffer);
        void CheckTimeouts(TPendingTable& table);
        bool IsOwnStop(const NAddr::IRemoteAddr& from) const noexcept;
        void SendStopPacket();

        IRequestCallback* const Callback_;
        TLockFreeQueue<TDatagram*> SendQueue_;
        TLockFreeQueue<TPendingRequest*> NewRequests_;
        TEvent SendEvent_{TEvent::ResetAuto};
        TSocketHandle Socket_;
        NAddr::TOpaqueAddr Local_;
        // Where the stop datagram goes: the loopback address of the socket's port.
        NAddr::TOpaqueAddr StopDestination_;
        std::atomic<bool> StopRequested_{false};
        TEvent ReceiveEnded_{TEvent::ResetManual};
        bool Stopped_ = false;
        TThread ReceiveThread_;
        TThread SendThread_;
    };

    using TProtoRef = TIntrusivePtr<TProto>;

    // The workers of a client or a server, at most one per address family.
    class TProtos {
    public:
        TProtos() = default;
        TProtos(const TProtos&) = delete;
        TProtos& operator=(const TProtos&) = delete;
        // Stops every worker.
        virtual ~TProtos();

        // Starts a worker for each socket, taking it out of the vector; a worker
        // already there for the same family is stopped first.
        void Start(IRequestCallback* callback, TVector<TBoundSocket>& sockets);
        // The worker of `family`; null when there is none.
        TProto* Find(int family) const noexcept;

    private:
        THashMap<int, TProtoRef> Workers_;
    };
}  // namespace NUdp
