#pragma once

// TUdpHttp: a UDP-HTTP requester over one Pakrel UDP host. One worker thread
// owns the host and the bookkeeping of requests sent and requests served;
// callers hand it work through lock-free queues. Every sent request ends in
// exactly one AddResponse: answered, failed (transfer failed, peer silent for
// 15 s after a ping, peer no longer knows it, no transfer id to be had where
// the kernel gives no random bytes) or cancelled.
//
// The collector is called on the worker's thread, and by StopNoWait on its
// caller's. It must not throw on the worker's thread: nothing there can take
// the exception, and the process ends (std::terminate).
//
//   auto requester = NKivPakrel::CreateUdpHttp(0, collector, -1);
//   requester->SendRequest(peer, "/svc", data, id);   // collector->AddResponse later

#include <atomic>
#include <functional>

#include "library/cpp/lockfree/queue.h"
#include "library/cpp/pakrel/udp_http/payload.h"
#include "library/cpp/pakrel/udp_http/records.h"
#include "library/cpp/pakrel/v6/udp_host.h"
#include "util/generic/hash.h"
#include "util/generic/hash_set.h"
#include "util/system/event.h"
#include "util/system/spinlock.h"
#include "util/system/thread.h"

namespace NKivPakrel {
    // A running requester on `port` (0: any free port) whose worker is bound to
    // CPU package `cpuPackage` (-1: none). Throws kexception "pakrel can't bind
    // port=" + port, or "pakrel can't bind random port", when the socket, the
    // interface list or the host cannot be had. The collector is required.
    TIntrusivePtr<IRequester> CreateUdpHttp(int port, TIntrusivePtr<IEventsCollector> collector, int cpuPackage);

    // Seconds from any fixed start; the monotonic clock unless a test gives one.
    using TRequesterClock = std::function<double()>;

    // The requester itself; tests drive it without a worker over a host of their own.
    class alignas(64) TUdpHttp: public IRequester {
    public:
        enum EPendingState : int {
            S_SENDING = 0,
            S_WAITING = 1,
            S_WAITING_PING_SENDING = 2,
            S_WAITING_PING_SENT = 3,
            S_CANCEL_AFTER_SENDING = 4,
        };
        enum EServedState : int {
            S_IN_PROGRESS = 0,
            S_RESPONSE_SENDING = 1,
            S_CANCELED = 2,
        };

        // Points of StopNoWait that races make rare, which tests reach on purpose.
        enum class EStopPoint {
            // StopNoWait has set the stop flags and not yet taken the state lock.
            FlagsSet,
            // The worker has left its loop and waits until StopNoWait has ended.
            WorkerWaits,
        };
        using TStopHook = std::function<void(EStopPoint)>;

        // Seconds of silence before a ping, and after a delivered ping before failing.
        static constexpr double SilenceLimit = 15.0;
        // The longest sleep of the worker between two passes.
        static constexpr float MaxPassSleep = 0.1f;
        static constexpr float TimerInterval = 0.05f;
        static constexpr float MaxCredit = 5.0f;

        TUdpHttp(int port, TIntrusivePtr<IEventsCollector> collector, int cpuPackage, TRequesterClock clock = {});
        TUdpHttp(const TUdpHttp&) = delete;
        TUdpHttp& operator=(const TUdpHttp&) = delete;
        // Stops the worker (after draining unless StopNoWait came first) and joins it.
        ~TUdpHttp() override;

        void SetCancelReporting() override { ReportCancels_ = true; }
        void SetAckReporting() override { ReportAcks_ = true; }
        void SendRequest(const NPakrel::TUdpAddress& peer, const TString& url, const TString& data,
                         const TGUID& reqId) override;
        void CancelRequest(const TGUID& reqId) override;
        void SendResponse(const TGUID& reqId, TVector<char>* data) override;
        void StopNoWait() override;
        int GetPort() const override { return Port_.load(std::memory_order_acquire); }

        // Starts the worker and waits until it has its host; false when it could not make one.
        bool Start();
        // Without a worker: the host the passes run on (tests).
        void AttachHost(TIntrusivePtr<NPakrel::IUdpHost> host);
        // One pass of the worker: queues, host step, received payloads, send results, timers.
        void Step();
        // Nothing in flight, nothing served unanswered, nothing queued to send.
        bool IsIdle();

        // Tests only: `hook` runs at each stop point, on the thread that reaches
        // it. Set before StopNoWait.
        void SetStopHook(TStopHook hook) { StopHook_ = std::move(hook); }

        // Sizes of the bookkeeping (tests).
        size_t PendingCount();
        size_t ServedCount();
        size_t TransferCount();
        // The state of a pending request, -1 when there is none (tests).
        int PendingState(const TGUID& reqId);

    private:
        struct TQueuedRequest {
            NPakrel::TUdpAddress PeerAddress;
            THolder<NPakrel::TDataPacket> Packet;
            TGUID ReqId;
            TIntrusivePtr<IEventsCollector> Collector;
            ui32 Checksum = 0;
        };
        struct TQueuedResponse {
            TVector<char> Data;
            TGUID ReqId;
            ui32 DataSum = 0;
            int Priority = 1;
        };
        struct TPendingRequest {
            int State = S_SENDING;
            NPakrel::TUdpAddress PeerAddress;
            double TimePassed = 0;
            int PingTransferId = -1;
            TIntrusivePtr<IEventsCollector> Collector;
        };
        struct TServedRequest {
            int State = S_IN_PROGRESS;
            NPakrel::TUdpAddress PeerAddress;
        };
        struct TTransferTag {
            int Kind = 0;  // 0 request or ping, 1 response
            TGUID ReqId;
        };

        static void* WorkerProc(void* self);
        void Work();
        void Wake() noexcept;
        // Blocks the worker until StopNoWait has ended, however it ended.
        void AwaitStopNoWait();
        void ProcessQueues();
        void HandleReceived(NPakrel::TUdpRequest& request, TVector<TGUID>& failedPings);
        void HandleSendResult(const NPakrel::TSendResult& result);
        void UpdateTimers();
        // The host's Send, or -1 with `error` set where it throws: without
        // random bytes from the kernel no transfer id can be made, and that
        // fails what was to be sent, not the process.
        int TrySend(const NPakrel::TUdpAddress& to, TPayload&& payload, TGUID* messageId, int priority,
                    TString& error);
        void SendCancel(const NPakrel::TUdpAddress& peer, const TGUID& reqId);
        // Gives the entry's collector its result and removes the entry.
        void Finish(THashMap<TGUID, TPendingRequest>::iterator it, int ok, const char* error);
        // Under StateLock_: every request in flight or queued to send is
        // answered as cancelled.
        void CancelAll();

        TThread Thread_;
        bool ThreadStarted_ = false;
        std::atomic<ui64> KeepRunning_{1};
        std::atomic<bool> StopImmediately_{false};
        // Signaled once StopNoWait has answered the requests in flight, or
        // thrown on the way. The worker sleeps on it: a real-time worker that
        // yielded instead would keep its core from the caller it waits for.
        TEvent StopAnswered_{TEvent::ResetManual};
        TStopHook StopHook_;
        TSpinLock StateLock_;
        TEvent HostReady_{TEvent::ResetManual};
        double LastTimerUpdate_ = 0;
        TIntrusivePtr<NPakrel::IUdpHost> Host_;
        std::atomic<NPakrel::IUdpHost*> WakeTarget_{nullptr};
        std::atomic<int> Port_;
        THashMap<TGUID, TPendingRequest> Requests_;
        THashMap<TGUID, TServedRequest> ServedRequests_;
        THashMap<int, TTransferTag> TransferTags_;
        THashSet<TGUID> CanceledBeforeSend_;
        TLockFreeQueue<THolder<TQueuedRequest>> RequestQueue_;
        TLockFreeQueue<THolder<TQueuedResponse>> ResponseQueue_;
        TLockFreeQueue<THolder<TGUID>> CancelQueue_;
        TIntrusivePtr<IEventsCollector> Collector_;
        // Caller threads inside SendRequest, CancelRequest or SendResponse: a
        // response may let a draining destructor finish while its caller is
        // still waking the worker, so the destructor waits for them.
        std::atomic<int> Callers_{0};
        std::atomic<bool> ReportCancels_{false};
        std::atomic<bool> ReportAcks_{false};
        const int CpuPackage_;
        TRequesterClock Clock_;
    };
}  // namespace NKivPakrel
