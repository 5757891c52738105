/*
 * Runs a UDP-HTTP requester over one Pakrel UDP host. A single worker thread makes the socket and
 * host, then loops on Step: it drains the caller queues under StateLock_, steps the host, handles
 * received payloads and send results, and ages the silence timers. Callers of SendRequest,
 * CancelRequest and SendResponse only enqueue into lock-free queues and wake the host through
 * WakeTarget_. The worker turns that work into entries in Requests_ (requests sent),
 * ServedRequests_ (requests received) and TransferTags_ (transfer id to request). A sent entry
 * leaves through Finish or the response branch, which hand its collector one result; stopping goes
 * either through the destructor (drain, then join) or StopNoWait (cancel all at once).
 */
#include "library/cpp/pakrel/udp_http/udp_http.h"

#include <sched.h>
#include <stdio.h>

#include "library/cpp/pakrel/ib/ib_cs.h"
#include "library/cpp/pakrel/socket/socket.h"
#include "library/cpp/pakrel/v6/cpu_binding.h"
#include "library/cpp/pakrel/v6/local_address.h"
#include "util/datetime/monotonic.h"
#include "util/generic/exception.h"
#include "util/system/fatal.h"

namespace NKivPakrel {
    using NPakrel::TUdpAddress;

    namespace {
        // The host's InfiniBand side where this process has a port; null
        // (UDP only) without one or when anything fails while making it.
        TIntrusivePtr<NPakrel::IIBClientServer> MakeIBClientServer() {
            // Both the device lookup and the client-server creation are inside the try, so a throw
            // from either leaves the host on plain UDP rather than failing Start.
            try {
                if (TIntrusivePtr<NPakrel::TIBPort> port = NPakrel::GetIBDevice()) {
                    return NPakrel::CreateIBClientServer(port, NPakrel::GetMemPool());
                }
            } catch (...) {
            }
            return nullptr;
        }

        // Counts a caller in for the whole of one call.
        class TCallerGuard {
        public:
            // Counted before the caller touches any queue and released after its last Wake, so the
            // destructor's spin covers the whole call.
            explicit TCallerGuard(std::atomic<int>& callers) noexcept : Callers_(callers) { Callers_.fetch_add(1); }
            ~TCallerGuard() { Callers_.fetch_sub(1); }

        private:
            std::atomic<int>& Callers_;
        };

        // Signals the event however the scope is left.
        class TSignalAtExit {
        public:
            explicit TSignalAtExit(TEvent& event) noexcept : Event_(event) {}
            ~TSignalAtExit() { Event_.Signal(); }
            TSignalAtExit(const TSignalAtExit&) = delete;
            TSignalAtExit& operator=(const TSignalAtExit&) = delete;

        private:
            TEvent& Event_;
        };
    }  // namespace

    // Thread_ is only bound to WorkerProc here and does not run until Start; an empty clock falls
    // back to MonotonicSeconds.
    TUdpHttp::TUdpHttp(int port, TIntrusivePtr<IEventsCollector> collector, int cpuPackage, TRequesterClock clock)
        : Thread_(&TUdpHttp::WorkerProc, this)
        , Port_(port)
        , Collector_(std::move(collector))
        , CpuPackage_(cpuPackage)
        , Clock_(clock ? std::move(clock) : TRequesterClock(&MonotonicSeconds)) {
        // Work sets this again once the host exists, so time spent making the socket never counts
        // as silence.
        LastTimerUpdate_ = Clock_();
    }

    TUdpHttp::~TUdpHttp() {
        // A requester whose Start was never called has no worker to stop or join.
        if (ThreadStarted_) {
            // The flag is stored before Wake, so a worker woken from Host_->Wait re-reads it as
            // stopped instead of sleeping again for up to MaxPassSleep.
            KeepRunning_.store(0, std::memory_order_release);
            Wake();
            // Join returns only after Work has drained (or after StopNoWait's final CancelAll), so
            // no pass runs during the rest of destruction.
            Thread_.Join();
        }
        // A caller whose response let the drain finish may still be inside Wake on Host_; yielding
        // until Callers_ is zero keeps the host and queues alive for it.
        while (Callers_.load() != 0) {
            sched_yield();
        }
    }

    bool TUdpHttp::Start() {
        // Set before the thread starts so that the destructor joins even a worker that failed at
        // once.
        ThreadStarted_ = true;
        Thread_.Start();
        // HostReady_ is manual-reset and Work signals it on both the failure and the success path,
        // so this wait cannot outlast the worker's setup.
        HostReady_.WaitUntil(~ui64(0));
        // Read after the signal: Work attaches the host before signaling, so null here means setup
        // failed.
        return Host_.Get() != nullptr;
    }

    void TUdpHttp::AttachHost(TIntrusivePtr<NPakrel::IUdpHost> host) {
        Host_ = std::move(host);
        // Wake on other threads reads only this raw pointer; the release store pairs with Wake's
        // acquire load, and Host_ keeps the object alive because nothing resets it before
        // destruction.
        WakeTarget_.store(Host_.Get(), std::memory_order_release);
    }

    // Trampoline with the signature TThread expects; `self` is the requester passed in the
    // constructor.
    void* TUdpHttp::WorkerProc(void* self) {
        static_cast<TUdpHttp*>(self)->Work();
        return nullptr;
    }

    void TUdpHttp::Work() {
        // A negative package, as -1 from CreateUdpHttp, leaves the thread unbound.
        if (CpuPackage_ >= 0) {
            NPakrel::BindThreadToCpuPackage(CpuPackage_);
        }
        SetHighestThreadPriority();  // refused without the right: fine

        TIntrusivePtr<NPakrelSocket::TSocket> socket;
        TIntrusivePtr<NPakrel::IUdpHost> host;
        try {
            // Out of descriptors even the socket's epoll instance cannot be
            // made: the caller hears "can't bind", the process goes on.
            socket = NPakrelSocket::CreatePakrelSocket();
            // Open returns 0 on success; with port 0 the kernel picks one.
            if (socket->Open(Port_.load()) == 0 && socket->IsValid()) {
                // Publishes the port actually bound, which GetPort reads with acquire, so a
                // requester made on port 0 reports the real one.
                Port_.store(socket->GetPort(), std::memory_order_release);
                // Without a local address table no host is made, and Start reports failure.
                if (NPakrel::FillLocalAddressTable()) {
                    host = NPakrel::CreateUdpHost(socket, MakeIBClientServer());
                }
            }
        } catch (const TSystemError&) {
        }
        // Every failure path ends here: the socket is closed if it exists and HostReady_ is still
        // signaled, so Start returns false instead of blocking.
        if (!host) {
            if (socket) {
                socket->Close();
            }
            HostReady_.Signal();
            return;
        }
        // Attached before the signal so Start sees Host_ set and Wake can reach the host from then
        // on.
        AttachHost(host);
        HostReady_.Signal();
        LastTimerUpdate_ = Clock_();
        // Step runs before the first sleep, so work queued before the host existed is sent at
        // once.
        while (KeepRunning_.load(std::memory_order_acquire)) {
            Step();
            Host_->Wait(MaxPassSleep);
        }
        // Draining, the worker sleeps on the host between passes as above: a
        // response queued by SendResponse, a datagram or a transfer's timer
        // wakes it.
        if (!StopImmediately_.load(std::memory_order_acquire)) {
            // Draining ends only when IsIdle sees no request in flight, no request served but
            // unanswered and nothing queued to send or answer.
            while (!IsIdle()) {
                Host_->Wait(MaxPassSleep);
                Step();
            }
        }
        // Checked again after draining, because StopNoWait may arrive while the drain loop runs.
        if (StopImmediately_.load(std::memory_order_acquire)) {
            // What this worker took from the queue after StopNoWait answered.
            // StopNoWait answers what was in flight on its own thread: should
            // this thread win the lock first, it would answer them here.
            AwaitStopNoWait();
            // Catches requests this worker dequeued into Requests_ after StopNoWait's own
            // CancelAll, which would otherwise never be answered.
            TSpinLockGuard guard(StateLock_);
            CancelAll();
        }
        // The host stays until destruction: callers may still wake it.
    }

    void TUdpHttp::AwaitStopNoWait() {
        // The hook runs before the wait, so a test can hold StopNoWait at FlagsSet and see the
        // worker reach this point.
        if (StopHook_) {
            StopHook_(EStopPoint::WorkerWaits);
        }
        StopAnswered_.WaitUntil(TEvent::NoDeadline);
    }

    void TUdpHttp::Wake() noexcept {
        // Null until AttachHost; a Wake before then is a no-op, and the first pass picks up
        // whatever was queued.
        if (NPakrel::IUdpHost* host = WakeTarget_.load(std::memory_order_acquire)) {
            host->WakeUp();
        }
    }

    void TUdpHttp::SendRequest(const TUdpAddress& peer, const TString& url, const TString& data, const TGUID& reqId) {
        TCallerGuard guard(Callers_);
        // The packet and its checksum are built on the caller's thread, so encoding never runs on
        // the worker.
        TPayload payload = BuildRequest(peer, url, data);
        auto queued = MakeHolder<TQueuedRequest>();
        queued->PeerAddress = peer;
        queued->Packet = std::move(payload.Packet);
        queued->ReqId = reqId;
        // Each queued request holds its own reference to the collector, which its entry in
        // Requests_ then carries until Finish.
        queued->Collector = Collector_;
        queued->Checksum = payload.Checksum;
        RequestQueue_.Enqueue(std::move(queued));
        // After StopNoWait no worker takes it: it is answered here. StopNoWait
        // sets the flag and then empties the queue, all in one total order
        // with this enqueue and load, so one of the two sees it.
        if (StopImmediately_.load(std::memory_order_seq_cst)) {
            TSpinLockGuard lock(StateLock_);
            CancelAll();
            return;
        }
        // Without this the worker would see the request only after its current sleep, up to
        // MaxPassSleep later.
        Wake();
    }

    void TUdpHttp::CancelRequest(const TGUID& reqId) {
        TCallerGuard guard(Callers_);
        // The cancel may overtake its request in the queues; ProcessQueues matches the two through
        // CanceledBeforeSend_.
        CancelQueue_.Enqueue(MakeHolder<TGUID>(reqId));
        Wake();
    }

    void TUdpHttp::SendResponse(const TGUID& reqId, TVector<char>* data) {
        TCallerGuard guard(Callers_);
        auto queued = MakeHolder<TQueuedResponse>();
        if (data) {
            CheckResponseSize(data->size());
            // The caller's vector is moved from and then cleared, so it is always left empty; a
            // null `data` sends an empty body.
            queued->Data = std::move(*data);
            data->clear();
        }
        queued->ReqId = reqId;
        // The checksum is computed here on the caller's thread; priority 1 matches that of
        // requests, while pings and cancels go at 2.
        queued->DataSum = DataSum(queued->Data.data(), queued->Data.size());
        queued->Priority = 1;
        ResponseQueue_.Enqueue(std::move(queued));
        Wake();
    }

    void TUdpHttp::StopNoWait() {
        // Also when a collector throws: the worker waits for this, and then
        // answers what is left.
        TSignalAtExit answered(StopAnswered_);
        // The seq_cst store pairs with the seq_cst load in SendRequest, so a request enqueued
        // around this moment is cancelled either here or there.
        StopImmediately_.store(true, std::memory_order_seq_cst);
        KeepRunning_.store(0, std::memory_order_release);
        if (StopHook_) {
            StopHook_(EStopPoint::FlagsSet);
        }
        // The lock keeps the worker's ProcessQueues and this CancelAll from touching Requests_ at
        // once.
        TSpinLockGuard guard(StateLock_);
        CancelAll();
    }

    void TUdpHttp::CancelAll() {
        // Those the worker has not taken yet join those in flight: left
        // queued, their callers would wait for ever (and hold their
        // collector, and it them).
        THolder<TQueuedRequest> request;
        // Moving queued requests into Requests_ lets one loop below answer both the queued ones
        // and those in flight.
        while (RequestQueue_.Dequeue(&request)) {
            TPendingRequest& entry = Requests_[request->ReqId];
            entry.PeerAddress = request->PeerAddress;
            entry.Collector = std::move(request->Collector);
        }
        while (!Requests_.empty()) {
            // Finish erases the entry it is given, so taking begin() each time walks the whole map
            // until it is empty.
            Finish(Requests_.begin(), TUdpRequestResult::Cancelled, "request canceled: inside TUdpHttp::StopNoWait()");
        }
    }

    void TUdpHttp::Finish(THashMap<TGUID, TPendingRequest>::iterator it, int ok, const char* error) {
        // The collector, peer and id are taken out before erase, which invalidates `it`; the entry
        // is gone before the collector runs.
        TIntrusivePtr<IEventsCollector> collector = std::move(it->second.Collector);
        const TUdpAddress peer = it->second.PeerAddress;
        const TGUID id = it->first;
        Requests_.erase(it);
        // An entry whose collector was already moved out is removed without a report.
        if (collector) {
            collector->AddResponse(MakeRequestResult(nullptr, id, peer, ok, error).release());
        }
    }

    int TUdpHttp::TrySend(const TUdpAddress& to, TPayload&& payload, TGUID* messageId, int priority,
                          TString& error) {
        try {
            // A non-negative result is the transfer id later matched in HandleSendResult through
            // TransferTags_.
            return Host_->Send(to, std::move(payload.Packet), payload.Checksum, messageId, priority);
        } catch (const TSystemError& e) {
            error = TString("request failed: ") + e.what();
            return -1;
        }
    }

    void TUdpHttp::SendCancel(const TUdpAddress& peer, const TGUID& reqId) {
        // Untracked: a cancel that cannot go leaves the peer to answer into
        // the void, and the request is cancelled here all the same.
        TString error;
        // Priority 2, like pings; no tag is recorded, so the transfer's result is ignored in
        // HandleSendResult.
        TrySend(peer, BuildCancel(reqId), nullptr, 2, error);
    }

    void TUdpHttp::ProcessQueues() {
        THolder<TGUID> cancel;
        // Cancels are taken first, so a cancel and its request queued in the same pass meet
        // through CanceledBeforeSend_ below.
        while (CancelQueue_.Dequeue(&cancel)) {
            auto it = Requests_.find(*cancel);
            if (it == Requests_.end()) {
                // No entry: either the request is still queued or it already ended; both just add
                // the id to a set that is cleared at the end of this call.
                CanceledBeforeSend_.insert(*cancel);
            } else if (it->second.State == S_SENDING) {
                // A cancel cannot go before the request's own transfer ends; HandleSendResult
                // sends it and finishes the entry when that result arrives.
                it->second.State = S_CANCEL_AFTER_SENDING;
                if (it->second.Collector) {
                    it->second.Collector->OnRequestCanceled(it->first);
                }
            } else {
                // The request is already with the peer: it is told to stop, and the caller gets
                // Cancelled now.
                SendCancel(it->second.PeerAddress, it->first);
                Finish(it, TUdpRequestResult::Cancelled, "request canceled: notify requested side");
            }
        }

        THolder<TQueuedResponse> response;
        while (ResponseQueue_.Dequeue(&response)) {
            auto it = ServedRequests_.find(response->ReqId);
            // A response for an id not being served (already answered, or its transfer failed) is
            // dropped.
            if (it == ServedRequests_.end()) {
                continue;
            }
            // The peer cancelled: the response is dropped, and only now is the served entry
            // removed, since it was kept until this response arrived.
            if (it->second.State == S_CANCELED) {
                ServedRequests_.erase(it);
                continue;
            }
            it->second.State = S_RESPONSE_SENDING;
            TString error;
            const int id = TrySend(it->second.PeerAddress,
                                   BuildResponse(it->second.PeerAddress, response->ReqId, std::move(response->Data),
                                                 response->DataSum),
                                   nullptr, response->Priority, error);
            if (id < 0) {
                ServedRequests_.erase(it);  // as when its transfer fails
                continue;
            }
            // Kind 1 makes HandleSendResult erase the served entry when this transfer ends.
            TransferTags_[id] = TTransferTag{1, response->ReqId};
        }

        THolder<TQueuedRequest> request;
        while (RequestQueue_.Dequeue(&request)) {
            TPendingRequest& entry = Requests_[request->ReqId];
            // The state and collector are filled in before the cancel check, so Finish below
            // reports with a complete entry.
            entry.State = S_SENDING;
            entry.PeerAddress = request->PeerAddress;
            entry.Collector = request->Collector;
            if (CanceledBeforeSend_.contains(request->ReqId)) {
                Finish(Requests_.find(request->ReqId), TUdpRequestResult::Cancelled, "Canceled (before transmit)");
                continue;
            }
            // `messageId` starts as the request id and is handed to the host's Send.
            TGUID messageId = request->ReqId;
            TString error;
            const int id = TrySend(request->PeerAddress, TPayload{std::move(request->Packet), request->Checksum},
                                   &messageId, 1, error);
            if (id < 0) {
                Finish(Requests_.find(request->ReqId), TUdpRequestResult::Failed, error.c_str());
                continue;
            }
            // Kind 0 routes this transfer's result to the S_SENDING case of HandleSendResult.
            TransferTags_[id] = TTransferTag{0, request->ReqId};
        }
        if (!CanceledBeforeSend_.empty()) {
            // Swapping with an empty set frees the buckets instead of only clearing them.
            THashSet<TGUID>().swap(CanceledBeforeSend_);
        }
    }

    void TUdpHttp::Step() {
        {
            TSpinLockGuard guard(StateLock_);
            // Sends queued work before the host step, so it goes out in this step; the lock is
            // released around Host_->Step so that callers' CancelAll can run meanwhile.
            ProcessQueues();
        }
        Host_->Step();
        TSpinLockGuard guard(StateLock_);
        // Picks up work queued while the host stepped, before received payloads and results are
        // looked at.
        ProcessQueues();
        TVector<TGUID> failedPings;
        while (THolder<NPakrel::TUdpRequest> received = Host_->NextRequest()) {
            HandleReceived(*received, failedPings);
        }
        // Finished only after the batch, and looked up again, since a response earlier in the same
        // batch may already have removed the entry.
        for (const TGUID& id : failedPings) {
            auto it = Requests_.find(id);
            if (it != Requests_.end()) {
                Finish(it, TUdpRequestResult::Failed, "failed udp ping");
            }
        }
        NPakrel::TSendResult result;
        while (Host_->GetSendResult(&result)) {
            HandleSendResult(result);
        }
        UpdateTimers();
    }

    void TUdpHttp::HandleReceived(NPakrel::TUdpRequest& request, TVector<TGUID>& failedPings) {
        // A request without payload data is ignored.
        if (!request.Data) {
            return;
        }
        NPakrel::TBlockChainReader reader(request.Data->GetChain());
        const ui8 type = ReadPayloadType(reader);
        const TUdpAddress& sender = request.Address;
        if (type == PKT_REQUEST || type == PKT_LOCAL_REQUEST) {
            auto served = ServedRequests_.find(request.Guid);
            // The same id arriving twice is logged and dropped, so the collector sees each served
            // request once.
            if (served != ServedRequests_.end()) {
                fprintf(stderr, "Jackpot, same request %s received twice from %s and earlier from %s\n",
                        GuidToString(request.Guid).c_str(), NPakrel::FormatUdpAddress(sender).c_str(),
                        NPakrel::FormatUdpAddress(served->second.PeerAddress).c_str());
                return;
            }
            ServedRequests_[request.Guid] = TServedRequest{S_IN_PROGRESS, sender};
            auto incoming = MakeHolder<TIncomingUdpRequest>();
            incoming->ReqId = request.Guid;
            incoming->PeerAddress = sender;
            ReadRequest(type, reader, *request.Data, &incoming->Url, &incoming->Data);
            // The collector takes ownership of the released request and answers later through
            // SendResponse with the same id.
            Collector_->OnIncomingRequest(incoming.release());
            return;
        }
        // Unknown types are dropped before reading a GUID from them.
        if (type > PKT_CANCEL) {
            return;
        }
        const TGUID id = ReadGuid(reader);
        switch (type) {
            case PKT_PING: {
                // One that cannot go is dropped: the peer's ping fails in time.
                TString error;
                // The answer tells the peer whether this side still holds the request, that is
                // whether it is in ServedRequests_.
                TrySend(sender, BuildPingResponse(id, ServedRequests_.contains(id)), nullptr, 2, error);
                break;
            }
            case PKT_PING_RESPONSE: {
                ui8 known = 0;
                reader.Read(&known, 1);
                // Only the peer asked speaks for a request: its id travels
                // in clear, so anyone who saw it can name it.
                auto it = Requests_.find(id);
                if (it == Requests_.end() || it->second.PeerAddress != sender) {
                    break;
                }
                if (!known) {
                    failedPings.push_back(id);
                } else if (it->second.State == S_WAITING_PING_SENT) {
                    it->second.TimePassed = 0;
                    it->second.State = S_WAITING;
                } else if (it->second.State == S_WAITING_PING_SENDING) {
                    TransferTags_.erase(it->second.PingTransferId);
                    it->second.PingTransferId = -1;
                    it->second.TimePassed = 0;
                    it->second.State = S_WAITING;
                }
                break;
            }
            case PKT_RESPONSE:
            case PKT_LOCAL_RESPONSE: {
                auto it = Requests_.find(id);
                if (it == Requests_.end() || it->second.PeerAddress != sender) {
                    break;
                }
                // Same steps as Finish, but the result carries the received data and is marked
                // Answered.
                TIntrusivePtr<IEventsCollector> collector = std::move(it->second.Collector);
                const TUdpAddress peer = it->second.PeerAddress;
                Requests_.erase(it);
                if (collector) {
                    collector->AddResponse(
                        MakeRequestResult(request.Data.get(), id, peer, TUdpRequestResult::Answered).release());
                }
                break;
            }
            case PKT_CANCEL: {
                auto it = ServedRequests_.find(id);
                if (it == ServedRequests_.end() || it->second.PeerAddress != sender) {
                    break;
                }
                // Reported at most once per served request: a repeated cancel finds S_CANCELED and
                // only sets it again.
                if (it->second.State != S_CANCELED && ReportCancels_.load(std::memory_order_relaxed)) {
                    Collector_->OnRequestCanceled(id);
                }
                it->second.State = S_CANCELED;
                break;
            }
            default:
                break;
        }
    }

    void TUdpHttp::HandleSendResult(const NPakrel::TSendResult& result) {
        auto tag = TransferTags_.find(result.TransferId);
        // Transfers with no tag (cancels, unanswered pings, pings whose tag was dropped) end here
        // unnoticed.
        if (tag == TransferTags_.end()) {
            return;
        }
        const TTransferTag t = tag->second;
        TransferTags_.erase(tag);
        if (t.Kind == 1) {
            auto served = ServedRequests_.find(t.ReqId);
            if (served == ServedRequests_.end()) {
                return;
            }
            if (!result.Success) {
                // The answer did not get through: the requester is told at
                // once that the request is no longer held, as its next ping
                // would be, so that it fails now rather than up to a ping's
                // silence later (one that cannot go leaves it to the ping).
                TString error;
                TrySend(served->second.PeerAddress, BuildPingResponse(t.ReqId, false), nullptr, 2, error);
            }
            // The served entry goes whether or not the response got through.
            ServedRequests_.erase(served);
            return;
        }
        auto it = Requests_.find(t.ReqId);
        if (it == Requests_.end()) {
            return;
        }
        TPendingRequest& entry = it->second;
        switch (entry.State) {
            case S_SENDING:
                if (!result.Success) {
                    Finish(it, TUdpRequestResult::Failed, "request failed: state S_SENDING");
                    return;
                }
                if (ReportAcks_.load(std::memory_order_relaxed) && entry.Collector) {
                    entry.Collector->AddRequestAck(t.ReqId);
                }
                // Acknowledged delivery starts the silence clock; a later response finishes the
                // request.
                entry.State = S_WAITING;
                entry.TimePassed = 0;
                return;
            case S_WAITING_PING_SENDING:
                if (!result.Success) {
                    Finish(it, TUdpRequestResult::Failed, "request failed: state S_WAITING_PING_SENDING");
                    return;
                }
                entry.PingTransferId = -1;
                // The ping got through: the peer now has SilenceLimit seconds to answer it.
                entry.State = S_WAITING_PING_SENT;
                entry.TimePassed = 0;
                return;
            case S_CANCEL_AFTER_SENDING:
                // Whether or not the request itself got through, the peer is told to cancel and
                // the caller gets Cancelled.
                SendCancel(entry.PeerAddress, t.ReqId);
                Finish(it, TUdpRequestResult::Cancelled, "request failed: state S_CANCEL_AFTER_SENDING");
                return;
            default:
                return;
        }
    }

    void TUdpHttp::UpdateTimers() {
        const double now = Clock_();
        const float elapsed = static_cast<float>(now - LastTimerUpdate_);
        // Short passes return without moving the baseline, so time adds up: passes 0.02 s apart
        // return twice and the third credits 0.06 s. The negated test also returns on NaN.
        if (!(elapsed >= TimerInterval)) {
            return;  // kept for later: short passes still add up
        }
        LastTimerUpdate_ = now;
        // A stall of, say, 60 s credits only 5 s, so no request passes SilenceLimit from one long
        // pause alone.
        const float credit = std::min(elapsed, MaxCredit);
        for (auto it = Requests_.begin(); it != Requests_.end();) {
            // The iterator is advanced before Finish can erase `current`.
            auto current = it++;
            TPendingRequest& entry = current->second;
            if (entry.State == S_WAITING) {
                entry.TimePassed += credit;
                if (entry.TimePassed > SilenceLimit) {
                    TString error;
                    // After more than 15 s of silence a ping is sent under the request's id,
                    // tagged kind 0 so its result reaches the S_WAITING_PING_SENDING case.
                    const int id = TrySend(entry.PeerAddress, BuildPing(current->first), nullptr, 2, error);
                    if (id < 0) {
                        Finish(current, TUdpRequestResult::Failed, error.c_str());
                        continue;
                    }
                    TransferTags_[id] = TTransferTag{0, current->first};
                    entry.PingTransferId = id;
                    entry.State = S_WAITING_PING_SENDING;
                }
            } else if (entry.State == S_WAITING_PING_SENT) {
                entry.TimePassed += credit;
                // TimePassed was reset when the ping was delivered, so this fails after a further
                // 15 s without an answer to it.
                if (entry.TimePassed > SilenceLimit) {
                    Finish(current, TUdpRequestResult::Failed, "request failed: http timeout in state S_WAITING_PING_SENT");
                }
            }
        }
    }

    bool TUdpHttp::IsIdle() {
        TSpinLockGuard guard(StateLock_);
        // Cancels still queued and transfers still tagged do not count against idleness.
        return Requests_.empty() && ServedRequests_.empty() && ResponseQueue_.IsEmpty() && RequestQueue_.IsEmpty();
    }

    size_t TUdpHttp::PendingCount() {
        TSpinLockGuard guard(StateLock_);
        return Requests_.size();
    }

    size_t TUdpHttp::ServedCount() {
        TSpinLockGuard guard(StateLock_);
        return ServedRequests_.size();
    }

    size_t TUdpHttp::TransferCount() {
        TSpinLockGuard guard(StateLock_);
        return TransferTags_.size();
    }

    int TUdpHttp::PendingState(const TGUID& reqId) {
        TSpinLockGuard guard(StateLock_);
        auto it = Requests_.find(reqId);
        // The state is returned as its EPendingState value.
        return it == Requests_.end() ? -1 : it->second.State;
    }

    TIntrusivePtr<IRequester> CreateUdpHttp(int port, TIntrusivePtr<IEventsCollector> collector, int cpuPackage) {
        // Stops the process when the collector is null.
        K_VERIFY(collector, "a requester needs a collector");
        TIntrusivePtr<TUdpHttp> requester = MakeIntrusive<TUdpHttp>(port, std::move(collector), cpuPackage);
        // On failure the requester is released when `requester` goes out of scope; its destructor
        // joins the worker, which has already returned.
        if (!requester->Start()) {
            if (port != 0) {
                throw TThrowLocation("library/cpp/kiv/pakrel_udp_http", 801) + kexception()
                    << "pakrel can't bind port=" << port;
            }
            throw TThrowLocation("library/cpp/kiv/pakrel_udp_http", 803) + kexception()
                << "pakrel can't bind random port";
        }
        return requester;
    }
}  // namespace NKivPakrel
