/*
 * Carries messages between InfiniBand peers over reliable connections that are set up by datagrams
 * on one unreliable queue pair: ConnectPeer sends a request, the other side's Accept makes a queue
 * pair and replies, Complete finishes the caller's side and sends Ready. Messages of up to 4077
 * bytes go as one SmallData send; larger ones are copied into registered memory by the pool's copy
 * task while BigRequest asks the receiver for a target, then one RDMA write and a BigDone deliver
 * them. Step drains the shared completion queue and the copy results and checks liveness; received
 * messages and send results wait in queues for NextRequest and GetSendResult. Each peer's
 * SendRecords follow its posted sends in order, so a send completion answers the front record.
 */
#include "library/cpp/pakrel/ib/ib_cs.h"

#include <sched.h>
#include <string.h>

#include "library/cpp/pakrel/v6/block_chain.h"
#include "library/cpp/pakrel/v6/udp_host.h"
#include "util/datetime/cputimer.h"
#include "util/generic/hash.h"
#include "util/random/random.h"
#include "util/system/cyclecount.h"
#include "util/system/fatal.h"

namespace NPakrel {
    namespace {
        constexpr TStringBuf CsFile = "library/cpp/pakrel/v6/ib_cs";

        // Datagram and peer queue pairs all complete into this one queue; Step tells them apart by
        // qp_num.
        constexpr int CompletionQueueSize = 10000;
        constexpr int DatagramSendQueue = 10000;
        constexpr int PeerSendQueue = 78;
        // SmallHeader plus SmallLimit is 19 + 4077 = 4096, exactly one pool buffer.
        constexpr i64 SmallLimit = 4077;
        // Transfers a peer may have started at once; Send queues the rest in QueuedSends.
        constexpr int MaxInFlight = 29;
        // Type byte, 16-bit length and 16-byte GUID: 1 + 2 + 16.
        constexpr int SmallHeader = 19;
        // Datagram receives begin with the 40-byte global routing header, which OnDatagram skips
        // and Accept and Complete read the route from.
        constexpr size_t RoutingHeader = 40;
        // A peer silent for longer fails while connecting, or is sent a keep-alive once connected.
        constexpr double LivenessSeconds = 1.0;
        // What a pending large message costs beyond its registered memory.
        constexpr ui64 RecvOverhead = 128;

        // Message types.
        constexpr ui8 ConnectRequest = 0;
        // The type is the first byte of every message; OnMessage ignores types it does not know.
        constexpr ui8 ConnectReply = 1;
        constexpr ui8 Ready = 2;
        constexpr ui8 SmallData = 3;
        constexpr ui8 BigRequest = 4;
        constexpr ui8 BigTarget = 5;
        constexpr ui8 BigDone = 6;
        constexpr ui8 KeepAlive = 7;

        // Request: type, queue pair number, PSN, the target's GUID and the sender's address, 1 + 4
        // + 4 + 16 + 24 = 49.
        constexpr size_t ConnectRequestSize = 49;
        // Reply: type, new queue pair number, its PSN and the requester's queue pair number
        // echoed, 1 + 4 + 4 + 4 = 13.
        constexpr size_t ConnectReplySize = 13;
        // BigRequest: type, 64-bit size, GUID (25); BigTarget adds an address and key after the
        // GUID (29); BigDone holds type and GUID, zero-filled to 25.
        constexpr size_t BigRequestSize = 25;
        constexpr size_t BigTargetSize = 29;
        constexpr size_t BigDoneSize = 25;

        // ConnectRequestSize and the offsets read in Accept count on a 24-byte address.
        static_assert(sizeof(TUdpAddress) == 24);

        // Tells OnSendComplete and PeerFailed what a completed or abandoned send stood for.
        enum ERecordKind { SR_SMALL = 0, SR_RDMA_WRITE = 1, SR_BIG_DONE = 2, SR_KEEP_ALIVE = 3, SR_CONTROL = 4 };

        // The registered memory that peers' pending large messages hold, in
        // all; shared with the peers, which may outlive their client-server.
        struct TRecvBudget: TThrRefBase {
            // Limits per peer and in all that OnBigRequest checks each new large message against.
            NPrivate::THostBounds Bounds;
            ui64 Total = 0;
        };

        // memcpy reads fields at any offset of a message, aligned or not.
        template <typename T>
        T Load(const char* p) noexcept {
            T value;
            memcpy(&value, p, sizeof(value));
            return value;
        }

        // Returns the end of the written value, so stores nest to build a message field after
        // field.
        template <typename T>
        char* Store(char* p, const T& value) noexcept {
            memcpy(p, &value, sizeof(value));
            return p + sizeof(value);
        }

        // The difference is unsigned, so callers keep from no later than to; CheckLiveness skips a
        // peer whose LastRecv is past now for this reason.
        double SecondsBetween(ui64 from, ui64 to) {
            return static_cast<double>(to - from) * CyclesPerSecondInstance().SecondsPerCycle;
        }
    }  // namespace

    class TIBClientServer: public IIBClientServer {
    public:
        TIBClientServer(TIntrusivePtr<TIBPort> port, TIntrusivePtr<TIBMemPool> pool, NPrivate::THostBounds bounds);
        ~TIBClientServer() override;

        THolder<TUdpRequest> NextRequest() override;
        i64 Send(IIBPeer* peer, TDataPacket* data, const TGUID& guid) override;
        bool GetSendResult(TIBSendResult* out) override;
        bool Step(ui64 now) override;
        TIntrusivePtr<IIBPeer> ConnectPeer(const TIBConnectInfo& info, const TUdpAddress& peerAddress,
                                           const TUdpAddress& ownAddress) override;
        const TIBConnectInfo& GetConnectInfo() override { return ConnectInfo_; }
        void ForgetSends() override;

        // A send waiting for a free slot in the peer's window; it holds no registered memory.
        struct TQueuedSend {
            TGUID Guid;
            i64 Handle;
            TDataPacket* Data;
        };
        // A large send from BigRequest until its BigDone completes; the RDMA write is posted once
        // both Block and RemoteAddr are set, whichever comes last.
        struct TStartedSend {
            TGUID Guid;
            i64 Handle;
            TIntrusivePtr<TIBMemBlock> Block;  // null until the copy is done
            ui64 RemoteAddr = 0;               // 0 until the receiver's target came
            ui32 RemoteKey = 0;
        };
        // Receiver-side memory the sender writes into; it becomes a message when BigDone with the
        // same GUID arrives.
        struct TPendingRecv {
            TGUID Guid;
            TIntrusivePtr<TIBMemBlock> Block;
            ui64 Charge = 0;  // counted against the bounds
        };
        // One per posted send on the peer's queue pair, in post order; BufId is freed and Handle
        // reported when it completes or the peer fails.
        struct TSendRecord {
            int Kind;
            int BufId;
            i64 Handle;
        };

        class TIBPeer: public IIBPeer {
        public:
            // LastRecv starts at creation, so a new peer gets the full liveness period before it
            // can be failed.
            TIBPeer(const TUdpAddress& address, TIntrusivePtr<TRCQueuePair> qp, TIntrusivePtr<TRecvBudget> budget)
                : PeerAddress(address), QP(std::move(qp)), LastRecv(GetCycleCount()), Budget(std::move(budget)) {}
            ~TIBPeer() override {
                // The connection goes first: no write lands in a pending block once it is freed.
                QP = nullptr;
                PendingRecvs.clear();
                // The budget is shared and counted by reference, so the charges go back to the
                // total even after the client-server is gone.
                Budget->Total -= Charged;
            }

            int GetState() override { return State; }

            TUdpAddress PeerAddress;
            TIntrusivePtr<TRCQueuePair> QP;
            // Both sides start here; the caller's side turns Connected in Complete, the accepting
            // side on receiving Ready.
            int State = IIBPeer::Connecting;
            // Started sends, small or large, that still hold a slot in the window.
            int InFlight = 0;
            std::deque<TQueuedSend> QueuedSends;
            std::deque<TStartedSend> StartedSends;
            std::deque<TPendingRecv> PendingRecvs;
            std::deque<TSendRecord> SendRecords;
            // Large sends of a failed peer whose copy still reads the caller's
            // data: their result waits for the copy.
            TVector<i64> AwaitingCopy;
            // Cycle count of the last receive or send completion on this peer, refreshed from
            // Step's now.
            ui64 LastRecv;
            TIntrusivePtr<TRecvBudget> Budget;
            ui64 Charged = 0;  // the charges of PendingRecvs
        };

    private:
        void HandleCompletion(const ibv_wc& wc, ui64 now);
        void OnDatagram(const ibv_wc& wc);
        void Accept(const ibv_wc& wc, const char* msg);
        void Complete(const ibv_wc& wc, const char* msg, TIBPeer* peer);
        void OnMessage(TIBPeer* peer, const char* msg, size_t len);
        void OnSendComplete(TIBPeer* peer, const ibv_wc& wc);
        bool OnCopyResult(THolder<TIBMemPool::TCopyTask> task);
        void CheckLiveness(ui64 now);

        void StartSend(TIBPeer* peer, const TGUID& guid, i64 handle, TDataPacket* data);
        void ReportSendResult(TIBPeer* peer, i64 handle);
        // A transfer left the peer's window: the oldest queued one may start.
        void ReleaseSlot(TIBPeer* peer);
        // The receiver refused a large transfer: it fails alone, once its copy is done.
        void RefuseSend(TIBPeer* peer, i64 handle);
        void OnBigRequest(TIBPeer* peer, const char* msg, size_t len);
        // Posts a control message; false (and the peer failed) when the post failed.
        bool PostControl(TIBPeer* peer, const void* msg, size_t len, int kind, i64 handle);
        void PostRDMAWrite(TIBPeer* peer, TStartedSend& entry);
        TStartedSend* FindSend(TIBPeer* peer, const TGUID& guid);
        TStartedSend& GetSend(TIBPeer* peer, i64 handle);
        void PeerFailed(TIBPeer* peer);
        TIBPeer* FindPeer(ui32 qpn);

        TIntrusivePtr<TIBPort> Port_;
        TIntrusivePtr<TIBMemPool> MemPool_;
        TIntrusivePtr<TIBMemPool::TCopyResultStorage> CopyResults_;
        TIntrusivePtr<TComplectionQueue> CQ_;
        TIBBufferPool BP_;
        TIntrusivePtr<TUDQueuePair> UDQP_;
        ui32 UDQpn_ = 0;
        TIBConnectInfo ConnectInfo_;
        std::deque<TIBSendResult> SendResults_;
        std::deque<THolder<TUdpRequest>> Received_;
        THashMap<i32, TIntrusivePtr<TIBPeer>> Peers_;
        i64 LastSendHandle_ = 1;
        ui64 LastCheck_ = 0;
        // Copy tasks handed to the pool and not yet taken back.
        i64 CopiesOut_ = 0;
        TIntrusivePtr<TRecvBudget> Budget_;
    };

    TIBClientServer::TIBClientServer(TIntrusivePtr<TIBPort> port, TIntrusivePtr<TIBMemPool> pool,
                                     NPrivate::THostBounds bounds)
        : Port_(std::move(port))
        , MemPool_(std::move(pool))
        , CopyResults_(MakeIntrusive<TIBMemPool::TCopyResultStorage>())
        , CQ_(MakeIntrusive<TComplectionQueue>(Port_->Ctx, CompletionQueueSize))
        , BP_(Port_->Ctx)
        , Budget_(MakeIntrusive<TRecvBudget>()) {
        Budget_->Bounds = bounds;
        // The datagram queue pair shares the receive queue and completion queue with every peer's
        // queue pair.
        UDQP_ = MakeIntrusive<TUDQueuePair>(Port_, CQ_, BP_.GetSRQ(), DatagramSendQueue);
        UDQpn_ = UDQP_->GetQPN();
        // A random 128-bit GUID: OnDatagram accepts only connect requests that carry it.
        const ui64 a = NextRandom64();
        const ui64 b = NextRandom64();
        memcpy(&ConnectInfo_.Guid.Words[0], &a, 8);
        memcpy(&ConnectInfo_.Guid.Words[2], &b, 8);
        memcpy(ConnectInfo_.Gid, Port_->Gids[0].raw, sizeof(ConnectInfo_.Gid));
        ConnectInfo_.Lid = Port_->Lid;
        // Peers send their connect requests to this datagram queue pair.
        ConnectInfo_.Qpn = static_cast<i32>(UDQpn_);
        UDQP_->Init();
        LastCheck_ = GetCycleCount();
    }

    TIBClientServer::~TIBClientServer() {
        // Our caller frees the data once we are gone.
        ForgetSends();
    }

    // Queued sends are dropped without results, then every copy task handed out is waited for, so
    // no copy reads the caller's data after return.
    void TIBClientServer::ForgetSends() {
        for (auto& [qpn, peer] : Peers_) {
            peer->QueuedSends.clear();
        }
        THolder<TIBMemPool::TCopyTask> task;
        while (CopiesOut_ > 0) {
            if (CopyResults_->Pop(&task)) {
                --CopiesOut_;
                task.reset();
            } else {
                // Results come from the pool's copy thread; yielding lets it finish.
                sched_yield();
            }
        }
    }

    THolder<TUdpRequest> TIBClientServer::NextRequest() {
        if (Received_.empty()) {
            return nullptr;
        }
        THolder<TUdpRequest> request = std::move(Received_.front());
        Received_.pop_front();
        return request;
    }

    bool TIBClientServer::GetSendResult(TIBSendResult* out) {
        if (SendResults_.empty()) {
            return false;
        }
        *out = SendResults_.front();
        SendResults_.pop_front();
        return true;
    }

    // Peers_ is keyed by the local queue pair number, which is what a completion's qp_num reports.
    TIBClientServer::TIBPeer* TIBClientServer::FindPeer(ui32 qpn) {
        auto it = Peers_.find(static_cast<i32>(qpn));
        return it == Peers_.end() ? nullptr : it->second.Get();
    }

    TIntrusivePtr<IIBPeer> TIBClientServer::ConnectPeer(const TIBConnectInfo& info, const TUdpAddress& peerAddress,
                                                        const TUdpAddress& ownAddress) {
        // Failed peers are erased from Peers_, so a match here is a peer still connecting or
        // connected.
        for (auto& [qpn, peer] : Peers_) {
            if (peer->PeerAddress == peerAddress) {
                return peer;
            }
        }
        TIntrusivePtr<TIBPeer> peer;
        TIntrusivePtr<TAddressHandle> ah;
        try {
            auto qp = MakeIntrusive<TRCQueuePair>(Port_->Ctx, CQ_, BP_.GetSRQ(), PeerSendQueue);
            peer = MakeIntrusive<TIBPeer>(peerAddress, qp, Budget_);
            // Registered before anything else can throw, since PeerFailed is fatal for a peer not
            // in Peers_.
            Peers_[static_cast<i32>(qp->GetQPN())] = peer;

            ibv_ah_attr attr;
            memset(&attr, 0, sizeof(attr));
            attr.sl = 1;
            attr.port_num = static_cast<ui8>(Port_->Port);
            // A nonzero LID routes locally; otherwise the route is global, to the GID made from
            // the peer's address, from the local GID equal to the own address (index 0 when none
            // matches, as memset left it).
            if (info.Lid != 0) {
                attr.dlid = static_cast<ui16>(info.Lid);
            } else {
                attr.is_global = 1;
                GetAddressBytes(peerAddress, attr.grh.dgid.raw);
                ui8 own[16];
                GetAddressBytes(ownAddress, own);
                for (int i = 0; i < 16; ++i) {
                    if (memcmp(Port_->Gids[i].raw, own, 16) == 0) {
                        attr.grh.sgid_index = static_cast<ui8>(i);
                        break;
                    }
                }
                attr.grh.hop_limit = 7;
            }
            ah = MakeIntrusive<TAddressHandle>(Port_->Ctx, &attr);
        } catch (...) {
            // Throwing before the peer exists returns null; after, the caller gets a peer already
            // Failed.
            if (peer) {
                PeerFailed(peer.Get());
            }
            return peer;
        }
        // The queue pair number and PSN let the other side connect back; the echoed GUID makes it
        // accept.
        char request[ConnectRequestSize];
        char* p = request;
        p = Store(p, ConnectRequest);
        p = Store(p, peer->QP->GetQPN());
        p = Store(p, peer->QP->GetPSN());
        p = Store(p, info.Guid);
        Store(p, ownAddress);
        // The address handle rides with the datagram's buffer until the send completes.
        if (!BP_.PostSend(UDQP_.Get(), std::move(ah), static_cast<ui32>(info.Qpn), request, sizeof(request))) {
            PeerFailed(peer.Get());
        }
        return peer;
    }

    i64 TIBClientServer::Send(IIBPeer* p, TDataPacket* data, const TGUID& guid) {
        auto* peer = static_cast<TIBPeer*>(p);
        // -1 for a peer not yet connected or failed; no handle is taken.
        if (!peer || peer->State != IIBPeer::Connected) {
            return -1;
        }
        // LastSendHandle_ starts at 1, so the first handle is 2.
        const i64 handle = ++LastSendHandle_;
        if (peer->InFlight < MaxInFlight) {
            StartSend(peer, guid, handle, data);
        } else {
            peer->QueuedSends.push_back(TQueuedSend{guid, handle, data});
        }
        return handle;
    }

    void TIBClientServer::StartSend(TIBPeer* peer, const TGUID& guid, i64 handle, TDataPacket* data) {
        const i64 n = static_cast<i64>(data->GetSize());
        // Both kinds take a slot; ReportSendResult, RefuseSend and PeerFailed give it back.
        ++peer->InFlight;
        // Small messages always use a pool buffer, since 19 header bytes exceed the 16-byte inline
        // limit.
        if (n <= SmallLimit) {
            char msg[SmallHeader + SmallLimit];
            char* p = Store(msg, SmallData);
            p = Store(p, static_cast<ui16>(n));
            p = Store(p, guid);
            TBlockChainReader reader(data->GetChain());
            reader.Read(p, static_cast<ui64>(n));
            int id = BP_.PostSend(peer->QP.Get(), msg, static_cast<size_t>(SmallHeader + n));
            // A failed post still leaves a record with buffer 0, so PeerFailed reports this handle
            // as failed and frees its slot.
            peer->SendRecords.push_back(TSendRecord{SR_SMALL, id < 0 ? 0 : id, handle});
            if (id < 0) {
                PeerFailed(peer);
            }
            return;
        }
        auto task = MakeHolder<TIBMemPool::TCopyTask>();
        task->Data = data;
        task->Handle = handle;
        task->Peer = peer;
        task->Storage = CopyResults_;
        // The copy thread fills a registered block from the caller's data and returns the task
        // through CopyResults_ to OnCopyResult.
        MemPool_->QueueCopy(std::move(task));
        ++CopiesOut_;
        // No block and no remote address yet; OnCopyResult and the BigTarget case each post the
        // write when they find the other already set.
        peer->StartedSends.push_back(TStartedSend{guid, handle, nullptr, 0, 0});
        char msg[BigRequestSize];
        Store(Store(Store(msg, BigRequest), n), guid);
        // If this post fails the peer fails, and the send waits in AwaitingCopy for its copy to
        // return.
        PostControl(peer, msg, sizeof(msg), SR_CONTROL, 0);
    }

    bool TIBClientServer::PostControl(TIBPeer* peer, const void* msg, size_t len, int kind, i64 handle) {
        int id = BP_.PostSend(peer->QP.Get(), msg, len);
        if (id < 0) {
            PeerFailed(peer);
            return false;
        }
        peer->SendRecords.push_back(TSendRecord{kind, id, handle});
        return true;
    }

    void TIBClientServer::PostRDMAWrite(TIBPeer* peer, TStartedSend& entry) {
        const TIBMemBlock& block = *entry.Block;
        const i64 handle = entry.Handle;
        // The whole block goes in one write to the receiver's address; no pool buffer is used, so
        // the record carries buffer 0.
        if (peer->QP->PostRDMAWrite(block.GetData(), static_cast<ui32>(block.GetSize()), block.GetLKey(),
                                    entry.RemoteAddr, entry.RemoteKey)) {
            PeerFailed(peer);
            return;
        }
        peer->SendRecords.push_back(TSendRecord{SR_RDMA_WRITE, 0, handle});
    }

    void TIBClientServer::ReportSendResult(TIBPeer* peer, i64 handle) {
        SendResults_.push_back(TIBSendResult{handle, true});
        ReleaseSlot(peer);
    }

    // The handle's result is reported at once when its copy is done, or later in OnCopyResult when
    // it is not.
    void TIBClientServer::RefuseSend(TIBPeer* peer, i64 handle) {
        for (auto it = peer->StartedSends.begin(); it != peer->StartedSends.end(); ++it) {
            if (it->Handle == handle) {
                if (it->Block) {
                    SendResults_.push_back(TIBSendResult{handle, false});
                } else {
                    peer->AwaitingCopy.push_back(handle);  // the copy still reads the caller's data
                }
                peer->StartedSends.erase(it);
                break;
            }
        }
        ReleaseSlot(peer);
    }

    // Starts at most the oldest queued send, which takes the slot just freed.
    void TIBClientServer::ReleaseSlot(TIBPeer* peer) {
        --peer->InFlight;
        if (peer->InFlight < MaxInFlight && !peer->QueuedSends.empty()) {
            TQueuedSend next = peer->QueuedSends.front();
            peer->QueuedSends.pop_front();
            StartSend(peer, next.Guid, next.Handle, next.Data);
        }
    }

    // The receiver names a transfer by its GUID; a duplicate GUID finds the oldest started send.
    TIBClientServer::TStartedSend* TIBClientServer::FindSend(TIBPeer* peer, const TGUID& guid) {
        for (TStartedSend& entry : peer->StartedSends) {
            if (entry.Guid == guid) {
                return &entry;
            }
        }
        return nullptr;
    }

    // Fatal when no started send has the handle: each record and copy result is tied to one.
    TIBClientServer::TStartedSend& TIBClientServer::GetSend(TIBPeer* peer, i64 handle) {
        for (TStartedSend& entry : peer->StartedSends) {
            if (entry.Handle == handle) {
                return entry;
            }
        }
        FailAndAbort(CsFile, 212, "GetSend", "0", " no send by handle");
    }

    void TIBClientServer::PeerFailed(TIBPeer* peer) {
        // Repeated calls do nothing, so every path may fail the peer without checking first.
        if (peer->State == IIBPeer::Failed) {
            return;
        }
        peer->State = IIBPeer::Failed;
        // Peers_ may hold the last reference, and the erase at the end would free the peer during
        // this call.
        TIntrusivePtr<TIBPeer> keep(peer);
        for (const TQueuedSend& queued : peer->QueuedSends) {
            SendResults_.push_back(TIBSendResult{queued.Handle, false});
        }
        peer->QueuedSends.clear();
        for (const TStartedSend& started : peer->StartedSends) {
            if (started.Block) {
                SendResults_.push_back(TIBSendResult{started.Handle, false});
            } else {
                // The copy thread still reads the caller's data: the result,
                // which frees the caller to drop it, waits for the copy.
                peer->AwaitingCopy.push_back(started.Handle);
            }
            // Each started send held a slot; queued ones never did.
            --peer->InFlight;
        }
        peer->StartedSends.clear();
        // Small sends report here; control, write and done records only free their buffer, as
        // their handles were reported from StartedSends above.
        for (const TSendRecord& record : peer->SendRecords) {
            if (record.Kind == SR_SMALL) {
                SendResults_.push_back(TIBSendResult{record.Handle, false});
                --peer->InFlight;
            }
            BP_.FreeBuf(static_cast<ui64>(record.BufId));
        }
        peer->SendRecords.clear();
        // With the peer gone from Peers_, later completions on its queue pair are dropped in
        // HandleCompletion.
        if (!Peers_.erase(static_cast<i32>(peer->QP->GetQPN()))) {
            FailAndAbort(CsFile, 357, "PeerFailed", "0", " peer failed for unregistered peer");
        }
    }

    bool TIBClientServer::Step(ui64 now) {
        ibv_wc wc[10];
        bool worked = false;
        // Polls ten at a time until the queue is empty.
        for (int n; (n = CQ_->Poll(wc, 10)) > 0;) {
            worked = true;
            for (int i = 0; i < n; ++i) {
                HandleCompletion(wc[i], now);
            }
        }
        THolder<TIBMemPool::TCopyTask> task;
        while (CopyResults_->Pop(&task)) {
            --CopiesOut_;
            // The call comes first so that an earlier true does not skip it.
            worked = OnCopyResult(std::move(task)) || worked;
        }
        CheckLiveness(now);
        return worked;
    }

    void TIBClientServer::CheckLiveness(ui64 now) {
        const ui64 cycles = GetCycleCount();
        // Checked at most once per liveness period, measured in real cycles rather than the
        // caller's now.
        if (SecondsBetween(LastCheck_, cycles) <= LivenessSeconds) {
            return;
        }
        // PeerFailed erases from Peers_, so the peers are copied before any may fail.
        TVector<TIntrusivePtr<TIBPeer>> peers;
        for (auto& [qpn, peer] : Peers_) {
            peers.push_back(peer);
        }
        for (const TIntrusivePtr<TIBPeer>& peer : peers) {
            if (peer->State == IIBPeer::Failed || now < peer->LastRecv || SecondsBetween(peer->LastRecv, now) <= LivenessSeconds) {
                continue;
            }
            if (peer->State == IIBPeer::Connecting) {
                PeerFailed(peer.Get());
            } else if (peer->SendRecords.empty()) {
                // Sent inline with work request id 0, so no buffer is held; the record keeps the
                // completion order matched.
                if (peer->QP->PostSend(0, &KeepAlive, 1, 0, true)) {
                    PeerFailed(peer.Get());
                } else {
                    peer->SendRecords.push_back(TSendRecord{SR_KEEP_ALIVE, 0, 0});
                }
            }
        }
        LastCheck_ = cycles;
    }

    void TIBClientServer::HandleCompletion(const ibv_wc& wc, ui64 now) {
        // Receive completion opcodes carry the IBV_WC_RECV bit.
        if (wc.opcode & IBV_WC_RECV) {
            // Each consumed receive is owed back; PostReceive below posts it after its buffer is
            // freed.
            BP_.RequestPostRecv();
            // A failed datagram receive is dropped without failing anything.
            if (wc.qp_num == UDQpn_) {
                if (wc.status == IBV_WC_SUCCESS) {
                    OnDatagram(wc);
                }
            } else if (TIBPeer* peer = FindPeer(wc.qp_num)) {
                if (wc.status != IBV_WC_SUCCESS) {
                    PeerFailed(peer);
                } else {
                    peer->LastRecv = now;
                    OnMessage(peer, BP_.GetBufData(wc.wr_id), wc.byte_len);
                }
            }
            // Freed after handling: a small message was copied out, and every other message is
            // used only during handling.
            BP_.FreeBuf(wc.wr_id);
            BP_.PostReceive();
            return;
        }
        // A datagram send completed: freeing its buffer also lets go of its address handle.
        if (wc.qp_num == UDQpn_) {
            BP_.FreeBuf(wc.wr_id);
            return;
        }
        TIBPeer* peer = FindPeer(wc.qp_num);
        if (!peer) {
            // A failed peer's late completion: its buffer went back when it failed.
            return;
        }
        // Fatal: every send posted on a peer's queue pair pushed a record.
        if (peer->SendRecords.empty()) {
            FailAndAbort(CsFile, 528, "OnComplete", "0", " got completion without outstanding messages");
        }
        // A send completion also shows the peer is alive.
        peer->LastRecv = now;
        if (wc.status != IBV_WC_SUCCESS) {
            PeerFailed(peer);
            return;
        }
        OnSendComplete(peer, wc);
    }

    void TIBClientServer::OnDatagram(const ibv_wc& wc) {
        // A datagram must hold the 40-byte routing header and at least a type byte; a connect
        // request arrives as 40 + 49 = 89 bytes.
        if (wc.byte_len < RoutingHeader + 1) {
            return;
        }
        const char* msg = BP_.GetBufData(wc.wr_id) + RoutingHeader;
        const size_t len = wc.byte_len - RoutingHeader;
        if (msg[0] == ConnectRequest && len >= ConnectRequestSize) {
            // Only requests carrying this client-server's GUID are accepted.
            if (Load<TGUID>(msg + 9) == ConnectInfo_.Guid) {
                Accept(wc, msg);
            }
        } else if (msg[0] == ConnectReply && len >= ConnectReplySize) {
            // The reply echoes the requester's queue pair number, the key of its peer in Peers_.
            TIBPeer* peer = FindPeer(Load<ui32>(msg + 9));
            if (peer && peer->State == IIBPeer::Connecting) {
                Complete(wc, msg, peer);
            }
        }
    }

    void TIBClientServer::Accept(const ibv_wc& wc, const char* msg) {
        // Request offsets: queue pair at 1, PSN at 5, GUID at 9, address at 25.
        const ui32 srcQpn = Load<ui32>(msg + 1);
        const ui32 srcPsn = Load<ui32>(msg + 5);
        TIntrusivePtr<TIBPeer> peer;
        try {
            auto qp = MakeIntrusive<TRCQueuePair>(Port_->Ctx, CQ_, BP_.GetSRQ(), PeerSendQueue);
            peer = MakeIntrusive<TIBPeer>(Load<TUdpAddress>(msg + 25), qp, Budget_);
            Peers_[static_cast<i32>(qp->GetQPN())] = peer;
            ibv_ah_attr attr;
            ibv_wc copy = wc;
            // The routing header at the start of the receive buffer gives the route back to the
            // requester.
            auto* grh = reinterpret_cast<ibv_grh*>(BP_.GetBufData(wc.wr_id));
            if (!Port_->GetAHAttr(&copy, grh, &attr)) {
                PeerFailed(peer.Get());
                return;
            }
            auto ah = MakeIntrusive<TAddressHandle>(Port_->Ctx, &attr);
            // The datagram reply's handle was made before this change; only the connection uses
            // service level 4.
            attr.sl = 4;
            char reply[ConnectReplySize];
            Store(Store(Store(Store(reply, ConnectReply), qp->GetQPN()), qp->GetPSN()), srcQpn);
            // The reply goes to the requester's datagram queue pair; this side stays Connecting
            // until Ready arrives.
            if (!qp->Init(attr, srcQpn, srcPsn) ||
                !BP_.PostSend(UDQP_.Get(), std::move(ah), wc.src_qp, reply, sizeof(reply))) {
                PeerFailed(peer.Get());
            }
        } catch (...) {
            if (peer) {
                PeerFailed(peer.Get());
            }
        }
    }

    void TIBClientServer::Complete(const ibv_wc& wc, const char* msg, TIBPeer* peer) {
        ibv_ah_attr attr;
        ibv_wc copy = wc;
        auto* grh = reinterpret_cast<ibv_grh*>(BP_.GetBufData(wc.wr_id));
        try {
            if (!Port_->GetAHAttr(&copy, grh, &attr)) {
                PeerFailed(peer);
                return;
            }
            attr.sl = 4;
            // Connects to the queue pair number and PSN in the reply, at offsets 1 and 5.
            if (!peer->QP->Init(attr, Load<ui32>(msg + 1), Load<ui32>(msg + 5))) {
                PeerFailed(peer);
                return;
            }
        } catch (...) {
            PeerFailed(peer);
            return;
        }
        // Set before Ready is posted, so a failed post fails a connected peer.
        peer->State = IIBPeer::Connected;
        if (peer->QP->PostSend(0, &Ready, 1, 0, true)) {
            PeerFailed(peer);
            return;
        }
        peer->SendRecords.push_back(TSendRecord{SR_CONTROL, 0, 0});
    }

    void TIBClientServer::OnMessage(TIBPeer* peer, const char* msg, size_t len) {
        if (len == 0) {
            return;
        }
        switch (static_cast<ui8>(msg[0])) {
            case Ready:
                if (peer->State == IIBPeer::Connecting) {
                    peer->State = IIBPeer::Connected;
                }
                return;
            case SmallData: {
                // The length is read only when the header is there; for a len of 119, n may be at
                // most 100.
                const size_t n = len >= SmallHeader ? Load<ui16>(msg + 1) : 0;
                if (len < SmallHeader || n > static_cast<size_t>(SmallLimit) || n > len - SmallHeader) {
                    PeerFailed(peer);
                    return;
                }
                auto request = MakeHolder<TUdpRequest>();
                request->Address = peer->PeerAddress;
                request->Guid = Load<TGUID>(msg + 3);
                request->Data = MakeHolder<TDataPacket>();
                // Copied, since the receive buffer is freed once handling returns.
                request->Data->AppendCopy(msg + SmallHeader, n);
                Received_.push_back(std::move(request));
                return;
            }
            case BigRequest:
                OnBigRequest(peer, msg, len);
                return;
            case BigTarget: {
                TStartedSend* entry = len >= BigTargetSize ? FindSend(peer, Load<TGUID>(msg + 1)) : nullptr;
                // A target for no started send, or a second target for one, fails the peer.
                if (!entry || entry->RemoteAddr != 0) {
                    PeerFailed(peer);
                    return;
                }
                const ui64 addr = Load<ui64>(msg + 17);
                // Address 0 is the receiver refusing this message for lack of budget.
                if (addr == 0) {
                    RefuseSend(peer, entry->Handle);
                    return;
                }
                entry->RemoteAddr = addr;
                entry->RemoteKey = Load<ui32>(msg + 25);
                if (entry->Block) {
                    PostRDMAWrite(peer, *entry);
                }
                return;
            }
            case BigDone: {
                const TGUID guid = len >= BigDoneSize ? Load<TGUID>(msg + 1) : TGUID();
                auto it = peer->PendingRecvs.begin();
                // A message shorter than BigDoneSize matches no pending receive and so fails the
                // peer.
                while (it != peer->PendingRecvs.end() && !(len >= BigDoneSize && it->Guid == guid)) {
                    ++it;
                }
                if (it == peer->PendingRecvs.end()) {
                    PeerFailed(peer);
                    return;
                }
                auto request = MakeHolder<TUdpRequest>();
                request->Address = peer->PeerAddress;
                request->Guid = guid;
                request->Data = MakeHolder<TDataPacket>();
                // The request keeps the block alive while its data refers to it.
                request->Data->KeepAlive(it->Block);
                request->Data->AppendReference(it->Block->GetData(), static_cast<size_t>(it->Block->GetSize()));
                // The memory is the message's now, no longer the peer's.
                peer->Charged -= it->Charge;
                Budget_->Total -= it->Charge;
                peer->PendingRecvs.erase(it);
                Received_.push_back(std::move(request));
                return;
            }
            default:
                return;  // keep-alives and anything unknown only show that the peer lives
        }
    }

    void TIBClientServer::OnBigRequest(TIBPeer* peer, const char* msg, size_t len) {
        const i64 size = len >= BigRequestSize ? Load<i64>(msg + 1) : 0;
        // Sizes below 1 or above MaxMessageSize fail the peer.
        if (size < 1 || static_cast<ui64>(size) > MaxMessageSize) {
            PeerFailed(peer);
            return;
        }
        const TGUID guid = Load<TGUID>(msg + 9);
        char target[BigTargetSize] = {};
        char* p = Store(Store(target, BigTarget), guid);
        // Memory is set aside only within the bounds; past them the target
        // of address 0 refuses this message alone.
        const ui64 charge = RecvOverhead + TIBMemPool::RegisteredSize(size);
        const NPrivate::THostBounds& bounds = Budget_->Bounds;
        // Both the peer's own charges and the total across peers must stay within their bounds.
        if (peer->Charged + charge <= bounds.PerSource && Budget_->Total + charge <= bounds.Total) {
            TIntrusivePtr<TIBMemBlock> block;
            try {
                block = MemPool_->Alloc(size);
            } catch (...) {
                PeerFailed(peer);
                return;
            }
            peer->Charged += charge;
            Budget_->Total += charge;
            peer->PendingRecvs.push_back(TPendingRecv{guid, block, charge});
            Store(Store(p, reinterpret_cast<ui64>(block->GetData())), block->GetRKey());
        }
        // Sent either way: with the block's address and key, or zero-filled, which the sender
        // reads as refusal.
        PostControl(peer, target, sizeof(target), SR_CONTROL, 0);
    }

    void TIBClientServer::OnSendComplete(TIBPeer* peer, const ibv_wc& wc) {
        // The front record answers this completion, as send completions arrive in post order.
        const TSendRecord record = peer->SendRecords.front();
        peer->SendRecords.pop_front();
        BP_.FreeBuf(wc.wr_id);
        switch (record.Kind) {
            case SR_SMALL:
                ReportSendResult(peer, record.Handle);
                break;
            // The data is written; BigDone tells the receiver, and its own completion reports the
            // send.
            case SR_RDMA_WRITE: {
                char done[BigDoneSize] = {};
                Store(Store(done, BigDone), GetSend(peer, record.Handle).Guid);
                PostControl(peer, done, sizeof(done), SR_BIG_DONE, record.Handle);
                break;
            }
            case SR_BIG_DONE: {
                // Fatal when the handle has no started send.
                GetSend(peer, record.Handle);
                for (auto it = peer->StartedSends.begin(); it != peer->StartedSends.end(); ++it) {
                    if (it->Handle == record.Handle) {
                        peer->StartedSends.erase(it);
                        break;
                    }
                }
                ReportSendResult(peer, record.Handle);
                break;
            }
            // Control and keep-alive records need nothing beyond the buffer freed above.
            default:
                break;
        }
    }

    // Returns whether the result did anything, for Step's return value.
    bool TIBClientServer::OnCopyResult(THolder<TIBMemPool::TCopyTask> task) {
        auto* peer = static_cast<TIBPeer*>(task->Peer.Get());
        const bool connected = peer->State == IIBPeer::Connected;
        // A transfer that failed or was refused while it was copied: its result waited for the copy.
        for (auto it = peer->AwaitingCopy.begin(); it != peer->AwaitingCopy.end(); ++it) {
            if (*it == task->Handle) {
                SendResults_.push_back(TIBSendResult{task->Handle, false});
                peer->AwaitingCopy.erase(it);
                return connected;
            }
        }
        // A peer that failed before the copy returned has already settled this handle.
        if (!connected) {
            return false;
        }
        TStartedSend& entry = GetSend(peer, task->Handle);
        // A task with no block found no registered memory.
        if (!task->Block) {
            PeerFailed(peer);  // no registered memory for it
            return true;
        }
        entry.Block = std::move(task->Block);
        // The target came before the copy finished.
        if (entry.RemoteAddr != 0) {
            PostRDMAWrite(peer, entry);
        }
        return true;
    }

    TIntrusivePtr<IIBClientServer> CreateIBClientServer(TIntrusivePtr<TIBPort> port, TIntrusivePtr<TIBMemPool> pool) {
        // Default bounds.
        return NPrivate::CreateIBClientServer(std::move(port), std::move(pool), {});
    }

    TIntrusivePtr<IIBClientServer> NPrivate::CreateIBClientServer(TIntrusivePtr<TIBPort> port,
                                                                  TIntrusivePtr<TIBMemPool> pool, THostBounds bounds) {
        if (!port || !pool) {
            return nullptr;
        }
        try {
            return MakeIntrusive<TIBClientServer>(std::move(port), std::move(pool), bounds);
        } catch (...) {
            // The library refused an object, so no InfiniBand path is offered.
            return nullptr;  // the library refused an object: UDP only
        }
    }

    ui32 NPrivate::GetIBPeerQpn(IIBPeer* peer) {
        // The local queue pair number of the peer's connection.
        return static_cast<TIBClientServer::TIBPeer*>(peer)->QP->GetQPN();
    }
}  // namespace NPakrel
