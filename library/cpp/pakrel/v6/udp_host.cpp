#include "library/cpp/pakrel/v6/udp_host.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>

#include <algorithm>
#include <limits>

#include "library/cpp/pakrel/v6/local_address.h"
#include "library/cpp/pakrel/v6/transfer_id.h"
#include "library/cpp/pakrel/v6/udp_host_impl.h"
#include "util/datetime/cputimer.h"
#include "util/datetime/monotonic.h"
#include "util/system/cyclecount.h"
#include "util/system/fatal.h"

namespace NPakrel {
    namespace {
        // Sets the item's timer among `timers` to `due`, unless it is set
        // earlier: it fires then and looks again.
        template <class T>
        void Arm(TRbTree<T, TDueOrder>& timers, T& item, double due) {
            auto& node = static_cast<TRbTreeItem<T, TDueOrder>&>(item);
            if (node.IsInTree()) {
                if (item.Due <= due) {
                    return;
                }
                node.UnLink();
            }
            item.Due = due;
            timers.Insert(&item);
        }

        // Where the reports of broken InfiniBand bookkeeping point.
        constexpr TStringBuf HostFile = "library/cpp/pakrel/v6/udp_client_server";

        // The step clock of hosts outside tests. Not the time-stamp counter: a
        // virtual machine reads its host's, which jumps when the machine is
        // restored on another host, and after a jump back the step clock would
        // stand still, and every transfer with it, until the count came back.
        double StepClock() {
            return MonotonicSeconds();
        }

        // A datagram not sent for a passing reason: the packet waits for the next step.
        bool IsPassingSendFailure(int error) noexcept {
            return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EINTR;
        }
    }  // namespace

    bool TInFlightTracker::Ack(int index, bool measure, double now, TCongestionControl& cc) {
        ui8& flags = Acked[static_cast<size_t>(index)];
        if (flags & AckedNow) {
            return false;
        }
        const bool progress = !(flags & AckedEver);
        flags |= AckedNow | AckedEver;
        ++AckedCount;
        auto it = InFlight.find(index);
        if (it != InFlight.end()) {
            if (measure) {
                cc.RegisterRtt(static_cast<float>(now - it->second));
            }
            InFlight.erase(it);
            cc.OnPacketAcked();
            return progress;
        }
        auto pos = std::find(ResendStack.begin(), ResendStack.end(), index);
        if (pos != ResendStack.end()) {
            *pos = ResendStack.back();
            ResendStack.pop_back();
        }
        auto lost = Lost.find(index);
        if (lost != Lost.end()) {
            if (measure) {
                cc.RegisterRtt(static_cast<float>(now - lost->second));
            }
            Lost.erase(lost);
        }
        return progress;
    }

    void TInFlightTracker::Restart(TCongestionControl& cc, bool congestion) {
        NextIndex = 0;
        for (size_t i = 0; i < InFlight.size(); ++i) {
            cc.OnPacketLost(congestion);
        }
        InFlight.clear();
        Lost.clear();
        ResendStack.clear();
        for (ui8& flags : Acked) {
            flags &= AckedEver;
        }
        AckedCount = 0;
    }

    void TInFlightTracker::Resend(int index) {
        ui8& flags = Acked[static_cast<size_t>(index)];
        if (flags & AckedNow) {
            flags &= ~AckedNow;
            AckedCount -= 1;
        }
        ResendStack.push_back(index);
    }

    TUdpHost::TUdpHost(TIntrusivePtr<NPakrelSocket::ISocket> socket, TStepClock clock, NPrivate::THostBounds bounds,
                       TIntrusivePtr<IIBClientServer> ib)
        : Socket_(std::move(socket))
        , OwnPortTerm_(PortTerm(Socket_->GetNetworkOrderPort()))
        , Budget_(bounds)
        , Clock_(std::move(clock))
        , LastStepTime_(Clock_())
        , IB_(std::move(ib))
        , RecvBuf_(new char[RecvBufPrefix + MaxDatagramSize]) {}

    TUdpHost::~TUdpHost() {
        Requests_.clear();
        RecvBuf_.reset();
        // The client-server lets go of the transfers' data before it is freed.
        if (IB_) {
            IB_->ForgetSends();
        }
        IBHandles_.clear();
        IB_ = nullptr;
        PeerStats_.clear();
        // Each ended past its iterator: a walk from the first bucket for
        // each would take time of the square of their number.
        for (auto it = Outgoing_.begin(); it != Outgoing_.end();) {
            EndOutgoing(it++);
        }
        for (auto it = Incoming_.begin(); it != Incoming_.end();) {
            EndIncoming(it++);
        }
        Retired_.clear();
    }

    float TUdpHost::SinceLastStep() const {
        return static_cast<float>(std::clamp(Clock_() - LastStepTime_, 0.0, 30.0));
    }

    TPeerRecord& TUdpHost::GetPeer(const TUdpAddress& address) {
        auto active = ActivePeers_.find(address);
        if (active != ActivePeers_.end()) {
            return active->second;
        }
        auto idle = IdlePeers_.find(address);
        if (idle != IdlePeers_.end()) {
            TPeerRecord record = idle->second;
            IdlePeers_.erase(idle);
            return ActivePeers_[address] = record;
        }
        TPeerRecord& record = ActivePeers_[address];
        record.CC = MakeIntrusive<TCongestionControl>();
        auto stats = PeerStats_.find(address);
        if (stats != PeerStats_.end()) {
            record.CC->AttachStats(stats->second);
        }
        return record;
    }

    TPeerRecord* TUdpHost::FindPeer(const TUdpAddress& address) {
        auto active = ActivePeers_.find(address);
        if (active != ActivePeers_.end()) {
            return &active->second;
        }
        auto idle = IdlePeers_.find(address);
        return idle != IdlePeers_.end() ? &idle->second : nullptr;
    }

    void TUdpHost::MakeIdle(const TUdpAddress& address, TPeerRecord record) {
        record.IdleSince = LastStepTime_;
        record.IdleStamp = ++IdleStamps_;
        IdleOrder_.emplace_back(address, record.IdleStamp);
        IdlePeers_[address] = std::move(record);
        auto current = [this](const std::pair<TUdpAddress, ui64>& entry) {
            auto it = IdlePeers_.find(entry.first);
            return it != IdlePeers_.end() && it->second.IdleStamp == entry.second;
        };
        while (IdlePeers_.size() > Budget_.Bounds().IdlePeers) {
            if (current(IdleOrder_.front())) {
                IdlePeers_.erase(IdleOrder_.front().first);
            }
            IdleOrder_.pop_front();
        }
        // Records that left the idle map leave their entries behind: at most
        // as many as there are records, and some.
        if (IdleOrder_.size() > 2 * IdlePeers_.size() + 64) {
            std::erase_if(IdleOrder_, [&](const auto& entry) { return !current(entry); });
        }
    }

    void TUdpHost::PeerTransferEnded(const TUdpAddress& address, TCongestionControl* cc) {
        if (cc->Transfers != 0) {
            return;
        }
        auto it = ActivePeers_.find(address);
        // A peer found dead lost its record; the address may have a new one since.
        if (it == ActivePeers_.end() || it->second.CC.Get() != cc) {
            return;
        }
        if (it->second.Served) {
            cc->Step(address, MaxWait_, 0);
            cc->MarkHeard();
            MakeIdle(address, it->second);
        }
        ActivePeers_.erase(it);
    }

    void TUdpHost::ExpireIdlePeers(double now, float dt) {
        PeerSweepTime_ += dt;
        if (PeerSweepTime_ > 1.0f) {
            // Only InfiniBand peers need a look every second; the records
            // themselves are bounded in number.
            if (IB_) {
                for (auto& [address, record] : IdlePeers_) {
                    if (record.IBPeer && record.IBPeer->GetState() != IIBPeer::Connected) {
                        record.IBPeer = nullptr;
                    }
                }
            }
            PeerSweepTime_ = 0;
        }
        // The oldest first: they went idle in this order.
        while (!IdleOrder_.empty()) {
            const auto [address, stamp] = IdleOrder_.front();
            auto it = IdlePeers_.find(address);
            if (it == IdlePeers_.end() || it->second.IdleStamp != stamp) {
                IdleOrder_.pop_front();
                continue;
            }
            if (now - it->second.IdleSince < 600) {
                break;
            }
            IdleOrder_.pop_front();
            TPeerRecord& record = it->second;
            if (record.IBPeer && record.IBPeer->GetState() == IIBPeer::Connected) {
                // Kept while connected; looked at again in a second.
                record.IdleSince = now - 599;
                record.IdleStamp = ++IdleStamps_;
                IdleOrder_.emplace_back(address, record.IdleStamp);
                continue;
            }
            IdlePeers_.erase(it);
        }
    }

    THolder<TUdpRequest> TUdpHost::NextRequest() {
        if (RequestsHead_ == Requests_.size()) {
            return IB_ ? IB_->NextRequest() : nullptr;
        }
        THolder<TUdpRequest> request = std::move(Requests_[RequestsHead_++]);
        if (RequestsHead_ == Requests_.size()) {
            Requests_.clear();
            RequestsHead_ = 0;
        }
        return request;
    }

    TSendingPeer& TUdpHost::SendingPeer(const TUdpAddress& address, TIntrusivePtr<TCongestionControl> cc, double now) {
        THolder<TSendingPeer>& slot = SendingPeers_[address];
        if (!slot) {
            slot = MakeHolder<TSendingPeer>();
            slot->Address = address;
            slot->CC = std::move(cc);
            slot->LastStep = now;
            slot->Clock.Start(Budget_.StallLimit(slot->CC->GetTimeout()));
            slot->Clock.Run(now, true);
        }
        return *slot;
    }

    int TUdpHost::Send(const TUdpAddress& to, THolder<TDataPacket> data, ui32 checksum, TGUID* messageId,
                       int priority) {
        // First: should it throw, the host is as it was.
        const int id = NewTransferId();
        const ui64 size = data->GetSize();
        bool admitted = to.Port != 0;
        while (admitted) {
            TTransferKey victim;
            const TOutgoingShares::EAdmit admit = Budget_.AdmitOutgoing(to, size, &victim);
            if (admit != TOutgoingShares::EAdmit::Preempt) {
                admitted = admit == TOutgoingShares::EAdmit::Yes;
                break;
            }
            // Its host holds more than its share, and this one needs room.
            FailOutgoing(*Outgoing_.find(victim)->second);
        }
        if (!admitted) {
            // Nowhere to send it, larger than a peer can hold, or more than
            // the host holds for that peer or in all: it fails at once.
            if (messageId && messageId->IsEmpty()) {
                *messageId = CreateGuid();
            }
            SendResults_.push_back(TSendResult{id, false});
            return id;
        }
        const double now = std::max(Clock_(), LastStepTime_);
        TPeerRecord& peer = GetPeer(to);
        peer.Served = true;
        const TTransferKey key{to, id};
        THolder<TOutgoingTransfer>& slot = Outgoing_[key];
        slot = MakeHolder<TOutgoingTransfer>();
        TOutgoingTransfer& transfer = *slot;
        transfer.Key = key;
        ToSockAddr(&transfer.Destination, to);
        transfer.Checksum = checksum;
        transfer.Priority = priority;
        if (!messageId) {
            transfer.MessageId = CreateGuid();
        } else if (!messageId->IsEmpty()) {
            transfer.MessageId = *messageId;
        } else {
            transfer.MessageId = *messageId = CreateGuid();
        }
        transfer.Data = std::move(data);
        Pending_.OutTransfers += 1;
        Pending_.OutBytes += transfer.Data->GetSize();
        transfer.CC = peer.CC;
        transfer.CC->AddTransfer(1);
        Budget_.OpenOutgoing(transfer.Account, key, size, transfer.CC->GetTimeout());
        TSendingPeer& sending = SendingPeer(to, peer.CC, now);
        transfer.Peer = &sending;
        transfer.Order = ++SendOrders_;
        sending.All.PushBack(&transfer);
        sending.Transfers += 1;
        if (priority == 1 && IB_ && peer.IBPeer && !transfer.Data->GetSharedMemory()) {
            const i64 handle = IB_->Send(peer.IBPeer.Get(), transfer.Data.get(), transfer.MessageId);
            if (handle >= 0) {
                IBHandles_[handle] = key;
                transfer.OnIB = true;
                transfer.Account.Pinned = true;
                WakeUp();
                return id;
            }
            if (peer.IBPeer->GetState() == IIBPeer::Failed) {
                peer.IBPeer = nullptr;
            }
        }
        if (priority >= 0 && priority <= 2) {
            SendListSizes_[priority] += 1;
        }
        Update(transfer, now);
        // Called on the worker itself: the next wait must not sleep before a
        // step has sent this, and needs no wake-up beyond that.
        SendPending_ = true;
        return id;
    }

    bool TUdpHost::GetSendResult(TSendResult* result) {
        if (SendResultsHead_ == SendResults_.size()) {
            return IB_ && GetIBSendResult(result);
        }
        *result = SendResults_[SendResultsHead_++];
        if (SendResultsHead_ == SendResults_.size()) {
            SendResults_.clear();
            SendResultsHead_ = 0;
        }
        return true;
    }

    bool TUdpHost::GetIBSendResult(TSendResult* result) {
        TIBSendResult ib;
        if (!IB_->GetSendResult(&ib)) {
            return false;
        }
        auto handle = IBHandles_.find(ib.Handle);
        if (handle == IBHandles_.end()) {
            FailAndAbort(HostFile, __LINE__, "GetSendResult", "0", " unknown handle returned from IB");
        }
        const TTransferKey key = handle->second;
        IBHandles_.erase(handle);
        auto it = Outgoing_.find(key);
        if (it == Outgoing_.end()) {
            FailAndAbort(HostFile, __LINE__, "GetSendResult", "0", " IBKeyToTransferKey refers nonexisting xfer");
        }
        TOutgoingTransfer& transfer = *it->second;
        transfer.OnIB = false;
        transfer.Account.Pinned = false;
        const double now = std::max(Clock_(), LastStepTime_);
        if (ib.Success) {
            transfer.CC->MarkHeard();
            transfer.Peer->Progress(now, 1, Budget_.StallLimit(transfer.CC->GetTimeout()));
            *result = TSendResult{key.Id, true};
            EndOutgoing(it);
            return true;
        }
        // Again over UDP.
        SendListSizes_[transfer.Priority] += 1;
        Update(transfer, now);
        WakeUp();
        return false;
    }

    void TUdpHost::MarkDue(TSendingPeer& peer) {
        if (static_cast<TIntrusiveListItem<TSendingPeer, TDueListTag>&>(peer).Empty()) {
            DuePeers_.PushBack(&peer);
        }
    }

    void TUdpHost::Update(TOutgoingTransfer& transfer, double now) {
        TSendingPeer& peer = *transfer.Peer;
        const TInFlightTracker& tracker = transfer.Tracker;
        const bool started = transfer.PacketCount != 0;
        const bool listed = !transfer.OnIB && transfer.Priority >= 0 && transfer.Priority <= 2;
        const bool ready =
            listed && (!started || !tracker.ResendStack.empty() || tracker.NextIndex < transfer.PacketCount);
        if (ready != transfer.Ready) {
            transfer.Ready = ready;
            if (ready) {
                peer.Ready[transfer.Priority].Insert(&transfer);
                MarkDue(peer);
            } else {
                static_cast<TRbTreeItem<TOutgoingTransfer, TSendOrder>&>(transfer).UnLink();
            }
        }
        const bool waiting = listed && started && !ready;
        if (waiting != transfer.Waiting) {
            transfer.Waiting = waiting;
            peer.Waiting += waiting ? 1 : -1;
        }
        // Its clock runs while it waits on the peer: packets in flight, or
        // none left to send. Behind other transfers of the peer it does not.
        const bool onPeer = listed && started && (!ready || !tracker.InFlight.empty());
        transfer.Account.Clock.Run(now, onPeer);
        if (listed && started && tracker.AllAcked()) {
            if (transfer.AllAckedSince < 0) {
                transfer.AllAckedSince = now;
            }
        } else {
            transfer.AllAckedSince = -1;
        }
        double due = std::min(transfer.Account.Clock.Expiry(), transfer.Account.Carry.Expiry());
        if (transfer.AllAckedSince >= 0) {
            due = std::min(due, transfer.AllAckedSince + transfer.CC->GetTimeout());
        }
        if (due < std::numeric_limits<double>::infinity()) {
            Arm(OutgoingTimers_, transfer, due);
        }
    }

    void TUdpHost::Progress(TOutgoingTransfer& transfer, ui64 packets, double now) {
        const double limit = Budget_.StallLimit(transfer.CC->GetTimeout());
        transfer.Account.Clock.Progress(now, packets, limit);
        transfer.Peer->Progress(now, packets, limit);
    }

    void TUdpHost::OutgoingDue(TOutgoingTransfer& transfer, double now) {
        if (transfer.OnIB) {
            return;
        }
        TCongestionControl& cc = *transfer.CC;
        TInFlightTracker& tracker = transfer.Tracker;
        if (!tracker.InFlight.empty()) {
            const float timeout = transfer.HasLarge() ? cc.GetLargeTimeout() : cc.GetTimeout();
            double earliest = std::numeric_limits<double>::infinity();
            bool round = false;
            for (auto f = tracker.InFlight.begin(); f != tracker.InFlight.end();) {
                auto current = f++;
                if (now - current->second > timeout) {
                    if (transfer.IsLarge(current->first)) {
                        round |= cc.OnLargeLost(now) != TPacketSize::ELoss::None;
                    } else {
                        cc.OnPacketLost();
                    }
                    if (current->first + 1 < transfer.PacketCount) {
                        transfer.Account.Carry.Lost(now, timeout);
                    }
                    tracker.ResendStack.push_back(current->first);
                    tracker.Lost[current->first] = current->second;
                    tracker.InFlight.erase(current);
                } else {
                    earliest = std::min(earliest, current->second);
                }
            }
            if (earliest < std::numeric_limits<double>::infinity()) {
                Arm(OutgoingTimers_, transfer, earliest + timeout);
            }
            if (round) {
                // Whether the peer answers something small tells a path that
                // stopped carrying large datagrams from a peer that stalled.
                SendProbe(cc, transfer.Destination, ProbeSize);
            }
        }
        // Every packet acked and still no Complete. First the last packet
        // goes again alone: a receiver that has the message answers it with
        // Complete, one that started a new attempt with Restart. Then all
        // go again: the receiver lacks one that an Ack claimed (a forged
        // one, or one it let go).
        if (transfer.AllAckedSince >= 0 && now - transfer.AllAckedSince >= cc.GetTimeout()) {
            if (transfer.AllAckedRounds++ == 0) {
                tracker.Resend(transfer.PacketCount - 1);
            } else {
                tracker.Restart(cc);
            }
        }
        Update(transfer, now);
        const bool uncarried = transfer.Account.Carry.Expired(now);
        if (transfer.Account.Clock.Expired(now) || uncarried) {
            TSendingPeer& peer = *transfer.Peer;
            const int size = transfer.PacketSize;
            FailOutgoing(transfer);
            // Not one of its whole packets got through in all the time it had
            // the path: the path does not carry packets of that size, and
            // those of the peer with such packets, none of them acked, would
            // only wait as long again, each in its turn (while the peer
            // answers small messages, which keeps the peer's own clock going).
            if (uncarried && peer.Transfers > 0) {
                peer.StalledSize = peer.StalledSize ? std::min(peer.StalledSize, size) : size;
                MarkDue(peer);
            }
        }
    }

    void TUdpHost::EndOutgoing(TOutgoingTransfer& transfer) {
        EndOutgoing(Outgoing_.find(transfer.Key));
    }

    void TUdpHost::EndOutgoing(TOutgoingMap::iterator it) {
        TOutgoingTransfer& transfer = *it->second;
        Pending_.OutTransfers -= 1;
        Pending_.OutBytes -= transfer.Data->GetSize();
        for (size_t i = 0; i < transfer.Tracker.InFlight.size(); ++i) {
            transfer.CC->OnPacketLost();
        }
        transfer.CC->AddTransfer(-1);
        Budget_.CloseOutgoing(transfer.Account);
        if (!transfer.OnIB && transfer.Priority >= 0 && transfer.Priority <= 2) {
            SendListSizes_[transfer.Priority] -= 1;
        }
        TSendingPeer& peer = *transfer.Peer;
        peer.Waiting -= transfer.Waiting ? 1 : 0;
        peer.Transfers -= 1;
        const TIntrusivePtr<TCongestionControl> cc = transfer.CC;
        const TUdpAddress address = transfer.Key.Address;
        Outgoing_.erase(it);
        if (peer.Transfers == 0) {
            // Freed at the end of the step: a visit of it may be under way.
            static_cast<TIntrusiveListItem<TSendingPeer, TDueListTag>&>(peer).Unlink();
            static_cast<TRbTreeItem<TSendingPeer, TDueOrder>&>(peer).UnLink();
            auto slot = SendingPeers_.find(address);
            Retired_.push_back(std::move(slot->second));
            SendingPeers_.erase(slot);
        }
        PeerTransferEnded(address, cc.Get());
    }

    void TUdpHost::FailOutgoing(TOutgoingTransfer& transfer) {
        SendResults_.push_back(TSendResult{transfer.Key.Id, false});
        EndOutgoing(transfer);
    }

    void TUdpHost::FailPeer(TSendingPeer& peer) {
        peer.All.ForEach([this](TOutgoingTransfer* transfer) {
            if (!transfer->OnIB) {
                FailOutgoing(*transfer);
            }
        });
    }

    void TUdpHost::FailNeverCarried(TSendingPeer& peer) {
        const int stalled = std::exchange(peer.StalledSize, 0);
        // A transfer not started yet has whole packets when it holds one of
        // the peer's size, which it starts in.
        const int packetSize = std::max(peer.CC->PacketSize.Get(), StandardPacketSize);
        peer.All.ForEach([&](TOutgoingTransfer* transfer) {
            const bool never =
                transfer->PacketCount != 0
                    ? transfer->PacketCount > 1 && transfer->PacketSize >= stalled && !transfer->Account.Carry.Carried()
                    : packetSize >= stalled && transfer->Data->GetSize() >= static_cast<ui64>(packetSize);
            if (!transfer->OnIB && never) {
                FailOutgoing(*transfer);
            }
        });
    }

    void TUdpHost::StepInfiniBand() {
        if (IB_ && IB_->Step(GetCycleCount())) {
            IBIdle_ = -SinceLastStep();
        }
    }

    void TUdpHost::Step() {
        if (IB_) {
            StepInfiniBand();
            if (SinceLastStep() < 0.0005f) {
                return;
            }
        }
        TrafficClass_ = 0;
        RecvCycle();

        const double now = Clock_();
        const float dt = static_cast<float>(std::clamp(now - LastStepTime_, 0.0, 30.0));
        LastStepTime_ = now;
        MaxWait_ = 1.0f;
        IBIdle_ += dt;

        ExpireIdlePeers(now, dt);
        IncomingDuties(now);

        SendPending_ = false;
        // Taken out first: one set again for now waits for the next step.
        while (TOutgoingTransfer* transfer = OutgoingTimers_.First()) {
            if (transfer->Due > now) {
                break;
            }
            static_cast<TRbTreeItem<TOutgoingTransfer, TDueOrder>*>(transfer)->UnLink();
            DueTransfers_.push_back(transfer);
        }
        for (TOutgoingTransfer* transfer : DueTransfers_) {
            OutgoingDue(*transfer, now);  // ends at most this one
        }
        DueTransfers_.clear();
        while (TSendingPeer* peer = PeerTimers_.First()) {
            if (peer->Due > now) {
                break;
            }
            static_cast<TRbTreeItem<TSendingPeer, TDueOrder>*>(peer)->UnLink();
            MarkDue(*peer);
        }
        // The peers due now; those that become due while they are visited
        // wait for the next step.
        TIntrusiveList<TSendingPeer, TDueListTag> due;
        due.Append(DuePeers_);
        while (TSendingPeer* peer = due.PopFront()) {
            if (!VisitPeer(*peer, now)) {
                // The socket's buffer is full: this peer and the rest go first in the next step.
                if (static_cast<TIntrusiveListItem<TSendingPeer, TDueListTag>*>(peer)->Empty()) {
                    due.PushFront(peer);
                }
                due.Append(DuePeers_);
                DuePeers_.Append(due);
                break;
            }
        }

        GenerationTime_ += dt;
        if (GenerationTime_ > 135.0f) {
            Budget_.Completed().NextGeneration();
            GenerationTime_ = 0;
        }

        double next = std::numeric_limits<double>::infinity();
        if (const TOutgoingTransfer* transfer = OutgoingTimers_.First()) {
            next = std::min(next, transfer->Due);
        }
        if (const TIncomingTransfer* transfer = IncomingTimers_.First()) {
            next = std::min(next, transfer->Due);
        }
        if (const TSendingPeer* peer = PeerTimers_.First()) {
            next = std::min(next, peer->Due);
        }
        if (!DuePeers_.Empty() || ReceiveBacklog_) {
            next = now;
        }
        MaxWait_ = static_cast<float>(std::min<double>(MaxWait_, std::max(0.0, next - now)));
        Retired_.clear();
    }

    bool TUdpHost::VisitPeer(TSendingPeer& peer, double now) {
        TCongestionControl& cc = *peer.CC;
        const float dt = static_cast<float>(std::clamp(now - peer.LastStep, 0.0, 30.0));
        peer.LastStep = now;
        if (peer.Waiting > 0) {
            cc.AllSent = true;
        }
        if (!cc.Step(peer.Address, MaxWait_, dt)) {
            auto record = ActivePeers_.find(peer.Address);
            if (record != ActivePeers_.end() && record->second.CC.Get() == &cc) {
                ActivePeers_.erase(record);
            }
            FailPeer(peer);
            return true;
        }
        if (peer.Clock.Expired(now)) {
            // Too little of its transfers newly acked for so long: whatever
            // else the peer sends, its transfers end.
            FailPeer(peer);
            return true;
        }
        if (peer.StalledSize) {
            FailNeverCarried(peer);
            if (peer.Transfers == 0) {
                return true;
            }
        }
        if (cc.PacketSize.FellIntoBlackHole(now)) {
            FallBack(peer, now);
        }
        if (cc.PacketSize.RaiseDue(now)) {
            sockaddr_in6 to;
            ToSockAddr(&to, peer.Address);
            SendProbe(cc, to, MaxDatagramSize);  // its answer makes the next transfers jumbo
        }
        bool full = false;
        for (int priority : {2, 1, 0}) {
            TRbTree<TOutgoingTransfer, TSendOrder>& ready = peer.Ready[priority];
            TOutgoingTransfer* transfer = ready.First();
            while (transfer) {
                TOutgoingTransfer* next = ready.Next(transfer);
                if (!SendPackets(*transfer, full)) {
                    break;
                }
                transfer = next;
            }
            if (transfer) {
                break;
            }
        }
        if (full) {
            return false;
        }
        if (peer.Transfers == 0) {
            return true;  // its last transfer failed: it is let go at the end of the step
        }
        TRbTree<TOutgoingTransfer, TSendOrder>& low = peer.Ready[2];
        if (low.Size() >= 2) {
            TOutgoingTransfer* first = low.First();
            low.Erase(first);
            first->Order = ++SendOrders_;
            low.Insert(first);
        }

        double due = peer.Clock.Expiry();
        const bool ready = !peer.Ready[0].Empty() || !peer.Ready[1].Empty() || !peer.Ready[2].Empty();
        if (ready) {
            if (cc.PacketSize.Get() == 0) {
                due = std::min(due, now + 0.05);  // the next probe, or giving up on them
            } else if (!(cc.SendTokens > 0)) {
                due = now;
            } else if (cc.WindowLimited) {
                // The window opens as the padding drains or the jitter changes.
                due = std::min(
                    due,
                    now + (cc.Padding > 0 ? 0.001 : std::max(0.001, static_cast<double>(cc.Rtt - cc.JitterTimer))));
            }
        }
        due = std::min(due, cc.PacketSize.RaiseAt());
        // A silent peer is probed for a closed port while packets wait on it.
        if (cc.ProbeTester) {
            due = std::min(due, now + 0.5);
        } else if ((cc.InFlight > 0 || peer.Waiting > 0) && cc.TimeSinceLastRecv <= 0.5) {
            due = std::min(due, now + 0.5 - cc.TimeSinceLastRecv + 0.001);
        }
        Arm(PeerTimers_, peer, due);
        return true;
    }

    bool TUdpHost::StartTransfer(TOutgoingTransfer& transfer) {
        TCongestionControl& cc = *transfer.CC;
        const ui64 size = transfer.Data->GetSize();
        if (cc.PacketSize.Get() == 0) {
            if (!cc.MTUDiscovery) {
                cc.MTUDiscovery = MakeIntrusive<TLameMTUDiscovery>();
            }
            if (cc.MTUDiscovery->Elapsed > 0.3f) {
                cc.MTUDiscovery = nullptr;
                cc.PacketSize.DiscoveryFailed(LastStepTime_);
            } else {
                if (!cc.MTUDiscovery->ProbeOutstanding && cc.PacketSize.MayProbe()) {
                    SendProbe(cc, transfer.Destination, MaxDatagramSize);
                    cc.MTUDiscovery->ProbeOutstanding = 1;
                    cc.MTUDiscovery->ProbeTimer = 0;
                }
                return false;
            }
        }
        if (IB_) {
            // Now and then the peer is asked again for its InfiniBand record
            // (with an 8900-byte Probe on standard packets: any answer means
            // jumbo ones pass). Standard packets alone are offered jumbo ones
            // on their own schedule (VisitPeer), whose rate a fast sender's
            // draws here would exceed. An empty message draws like a one-byte one.
            const ui64 divisor = (50000000 / std::max<ui64>(size, 1)) | 1;
            if (NextRandom() % divisor == 0) {
                SendProbe(cc, transfer.Destination,
                          cc.PacketSize.Get() == StandardPacketSize ? MaxDatagramSize : ProbeSize);
            }
        }
        Layout(transfer, cc.PacketSize.Get());
        return true;
    }

    void TUdpHost::Layout(TOutgoingTransfer& transfer, int packetSize) {
        const ui64 size = transfer.Data->GetSize();
        transfer.PacketSize = packetSize;
        transfer.LastPacketSize = static_cast<int>(size % static_cast<ui64>(packetSize));
        transfer.PacketCount = static_cast<int>(size / static_cast<ui64>(packetSize) + 1);
        transfer.Tracker.Acked.assign(static_cast<size_t>(transfer.PacketCount), 0);
        transfer.Tracker.AckedCount = 0;
        transfer.Account.Carry.Reset();
    }

    void TUdpHost::FallBack(TSendingPeer& peer, double now) {
        peer.CC->FellBack();
        peer.All.ForEach([&](TOutgoingTransfer* transfer) {
            if (transfer->OnIB || transfer->PacketSize != JumboPacketSize) {
                return;
            }
            const TInFlightTracker& tracker = transfer->Tracker;
            bool carried = true;
            for (int index = 0; index < transfer->PacketCount && carried; ++index) {
                carried = !transfer->IsLarge(index) ||
                          (tracker.Acked[static_cast<size_t>(index)] & TInFlightTracker::AckedNow);
            }
            if (carried) {
                return;  // what is left of it are small packets, which the path carries
            }
            // What the standard packets ack is new progress.
            Relayout(*transfer, StandardPacketSize, now);
        });
    }

    void TUdpHost::Raise(TSendingPeer& peer, double now) {
        // Those just started (a first discovery whose answer came after it
        // gave up, on a path whose round trip is longer): they lose what
        // they sent of one round trip, and go on in packets six times as
        // large. One acked is under way: it keeps its size.
        peer.All.ForEach([&](TOutgoingTransfer* transfer) {
            if (!transfer->OnIB && transfer->PacketSize == StandardPacketSize && !transfer->Tracker.AnyAcked() &&
                transfer->Data->GetSize() > static_cast<ui64>(StandardPacketSize)) {
                Relayout(*transfer, JumboPacketSize, now);
            }
        });
    }

    void TUdpHost::Relayout(TOutgoingTransfer& transfer, int packetSize, double now) {
        // From packet 0 on, under the next attempt: the receiver lets go of
        // the packets of the other size it holds and takes it up (one of
        // another version answers Restart, which brings the transfer back to
        // its attempt), and late Acks of the old size name the old attempt,
        // so they count for nothing.
        transfer.Tracker.Restart(*transfer.CC, false);
        Layout(transfer, packetSize);
        transfer.Attempt += 1;
        transfer.AllAckedSince = -1;
        transfer.AllAckedRounds = 0;
        transfer.ShmRefused = transfer.ShmAskedAgain = false;
        Update(transfer, now);
    }

    bool TUdpHost::AckPacket(TOutgoingTransfer& transfer, int index, bool measure, double now) {
        TInFlightTracker& tracker = transfer.Tracker;
        if (!(tracker.Acked[static_cast<size_t>(index)] & TInFlightTracker::AckedNow) &&
            (tracker.InFlight.contains(index) || tracker.Lost.contains(index))) {
            // A copy that we sent got through.
            if (transfer.IsLarge(index)) {
                transfer.CC->PacketSize.LargeAcked();
            } else {
                transfer.CC->PacketSize.Alive();
            }
        }
        const bool progress = tracker.Ack(index, measure, now, *transfer.CC);
        if (progress && index + 1 < transfer.PacketCount) {
            transfer.Account.Carry.Carry();
        }
        return progress;
    }

    void TUdpHost::SendProbe(TCongestionControl& cc, const sockaddr_in6& to, int size) {
        memset(Build_, 0, static_cast<size_t>(size));
        Build_[8] = Probe;
        WriteLE<ui16>(Build_ + 9, Socket_->GetNetworkOrderPort());
        if (SendDatagram(*Socket_, Build_, size, to, size == MaxDatagramSize) == 0) {
            cc.PacketSize.ProbeSent(LastStepTime_ + SinceLastStep(), size == MaxDatagramSize);
        }
    }

    bool TUdpHost::SendPackets(TOutgoingTransfer& transfer, bool& full) {
        if (transfer.PacketCount == 0 && !StartTransfer(transfer)) {
            return true;  // the next transfer may go
        }
        TCongestionControl& cc = *transfer.CC;
        TInFlightTracker& tracker = transfer.Tracker;
        const double now = LastStepTime_;
        const float timeout = transfer.HasLarge() ? cc.GetLargeTimeout() : cc.GetTimeout();
        TSharedMemory* segment = transfer.Data->GetSharedMemory();
        const bool jumbo = transfer.PacketSize == JumboPacketSize;
        const char type = segment ? (jumbo ? ShmDataJumbo : ShmDataStandard) : (jumbo ? DataJumbo : DataStandard);
        for (;;) {
            if (cc.Padding + cc.InFlight + cc.Jitter > cc.Window) {
                cc.WindowLimited = true;
                Update(transfer, now);
                return false;
            }
            if (!(cc.SendTokens > 0)) {
                Update(transfer, now);
                return false;
            }
            const int next = !tracker.ResendStack.empty() ? tracker.ResendStack.back() : tracker.NextIndex;
            if (next < transfer.PacketCount && transfer.IsLarge(next) && cc.PacketSize.OneAtATime() &&
                cc.InFlight >= 1) {
                // A path not known to carry large packets, or that may have
                // stopped carrying them, gets one at a time.
                cc.WindowLimited = true;
                Update(transfer, now);
                return false;
            }
            int index;
            if (!tracker.ResendStack.empty()) {
                index = tracker.ResendStack.back();
                tracker.ResendStack.pop_back();
            } else if (tracker.NextIndex == transfer.PacketCount) {
                cc.AllSent = true;
                Update(transfer, now);
                return true;
            } else {
                index = tracker.NextIndex++;
            }
            const int bytes = transfer.BytesOf(index);
            const int offset = DataHeaderSizeOf(index, segment != nullptr);
            if (transfer.Account.Send.Left() < static_cast<ui64>(offset + bytes)) {
                // It sent all it may: what Acks, Restarts and silence asked
                // for again used up its budget.
                FailOutgoing(transfer);
                return true;
            }
            if (index == 0 && transfer.ShmRefused) {
                transfer.ShmAskedAgain = true;
            }
            const double sent = LastStepTime_ + SinceLastStep();
            cc.InFlight += 1;
            cc.SendTokens -= 1;
            tracker.InFlight[index] = sent;
            // Whatever was said of this index before (an Ack of an earlier
            // copy before a restart, or of one not sent yet), only an Ack
            // of this copy takes it out of flight.
            ui8& flags = tracker.Acked[static_cast<size_t>(index)];
            if (flags & TInFlightTracker::AckedNow) {
                flags &= ~TInFlightTracker::AckedNow;
                tracker.AckedCount -= 1;
            }

            WriteLE<i32>(Build_ + 4, transfer.Key.Id);
            Build_[8] = type;
            WriteLE<ui32>(Build_ + 9, transfer.Attempt);
            WriteLE<i32>(Build_ + 13, index);
            if (index == 0) {
                memcpy(Build_ + 17, &transfer.MessageId, 16);
                WriteLE<ui32>(Build_ + 33, transfer.Checksum);
                if (segment) {
                    const TGUID id = segment->GetId();
                    memcpy(Build_ + 37, &id, 16);
                    WriteLE<i32>(Build_ + 53, segment->GetSize());
                }
            }
            transfer.Data->GetChain().CopyOut(static_cast<ui64>(index) * static_cast<ui64>(transfer.PacketSize),
                                              Build_ + offset, static_cast<ui64>(bytes));
            const int result = SendDatagram(*Socket_, Build_, offset + bytes, transfer.Destination, false);
            if (result == 0) {
                transfer.Account.Send.Spend(static_cast<ui64>(offset + bytes));
                cc.PacketSize.DataSent(static_cast<ui64>(offset + bytes));
                Arm(OutgoingTimers_, transfer, sent + timeout);
                if (index + 1 < transfer.PacketCount) {
                    transfer.Account.Carry.Sent(sent, Budget_.StallLimit(timeout));
                }
                continue;
            }
            const int error = errno;
            if (result == 1 && IsPassingSendFailure(error)) {
                tracker.InFlight.erase(index);
                cc.InFlight -= 1;
                tracker.ResendStack.push_back(index);
                MaxWait_ = 0;
                full = true;
                Update(transfer, now);
                return false;
            }
            // Unreachable, or a failure that retrying won't mend.
            FailOutgoing(transfer);
            return true;
        }
    }

    void TUdpHost::Wait(float seconds) {
        const float s = seconds < 0.001f ? 0 : seconds;
        if (SendPending_) {
            return;  // a transfer queued after the last step waits for the next
        }
        float w = IBIdle_ < 0.01f ? 0 : std::min(MaxWait_, s);
        if (w == 0) {
            sched_yield();
            return;
        }
        Waiters_.fetch_add(1);
        // A wake-up since the last wait means work is queued: back to it at
        // once. Yielding here would hand the processor to whatever else is
        // runnable for a time slice whenever the worker runs without
        // real-time priority.
        w = std::min(w, WaitBudget_.exchange(1.0f));
        if (w != 0) {
            if (IB_) {
                WaitWithInfiniBand(w);
            } else {
                Socket_->Wait(w);
            }
            // A wake-up during the sleep was for work queued before it, which
            // the coming step takes: it must not cut the next wait short too.
            WaitBudget_.exchange(1.0f);
        }
        Waiters_.fetch_sub(1);
    }

    void TUdpHost::WaitWithInfiniBand(float seconds) {
        // Slices of at most 2 ms, so that InfiniBand completions are seen soon.
        // A slice that ends early found a datagram or a WakeUp: the wait ends.
        const double secondsPerCycle = CyclesPerSecondInstance().SecondsPerCycle;
        const ui64 start = GetCycleCount();
        for (;;) {
            const double slept = static_cast<double>(GetCycleCount() - start) * secondsPerCycle;
            if (slept >= seconds) {
                return;
            }
            const float slice = std::min(seconds - static_cast<float>(slept), 0.002f);
            const ui64 before = GetCycleCount();
            Socket_->Wait(slice);
            const ui64 now = GetCycleCount();
            if (IB_->Step(now)) {
                IBIdle_ = 0;
                return;
            }
            if (static_cast<double>(now - before) * secondsPerCycle < slice / 2 || WaitBudget_.load() == 0) {
                return;
            }
        }
    }

    void TUdpHost::WakeUp() {
        // Both sides use sequentially consistent operations only, so this
        // exchange and the load below are never reordered against the waiter's
        // increment and exchange (and ThreadSanitizer builds accept no fence).
        WaitBudget_.exchange(0);
        if (Waiters_.load() == 1) {
            Socket_->InterruptWait();
        }
    }

    int TUdpHost::SendAbortDatagram(const TUdpAddress& to) {
        const TMaybe<TAbortKey> key = GetAbortKey();
        if (!key) {
            return 1;
        }
        WriteLE<ui32>(Build_ + 4, 0);
        Build_[8] = Abort;
        memcpy(Build_ + 9, key->data(), 16);
        sockaddr_in6 dst;
        ToSockAddr(&dst, to);
        return SendDatagram(*Socket_, Build_, AbortSize, dst, false);
    }

    TIntrusivePtr<IPeerQueueStats> TUdpHost::GetPeerQueueStats(const TUdpAddress& peer) {
        TIntrusivePtr<TPeerQueueStats>& stats = PeerStats_[peer];
        if (!stats) {
            stats = MakeIntrusive<TPeerQueueStats>();
            auto active = ActivePeers_.find(peer);
            if (active != ActivePeers_.end()) {
                active->second.CC->AttachStats(stats);
            } else {
                auto idle = IdlePeers_.find(peer);
                if (idle != IdlePeers_.end()) {
                    idle->second.CC->AttachStats(stats);
                }
            }
        }
        return stats.Get();
    }

    TString TUdpHost::GetDebugText() {
        TString text;
        char line[1000];
        snprintf(line, sizeof(line), "Receiving %d msgs, sending %d high prior, %d regular msgs, %d low prior msgs\n",
                 static_cast<int>(Incoming_.size()), SendListSizes_[0], SendListSizes_[1], SendListSizes_[2]);
        text += line;
        TPendingStats stats;
        GetPendingStats(&stats);
        snprintf(line, sizeof(line), "Pending data size: %lu\n", static_cast<unsigned long>(stats.InBytes + stats.OutBytes));
        text += line;
        snprintf(line, sizeof(line), "  in packets: %d, size %lu\n", static_cast<int>(stats.InTransfers),
                 static_cast<unsigned long>(stats.InBytes));
        text += line;
        snprintf(line, sizeof(line), "  out packets: %d, size %lu\n", static_cast<int>(stats.OutTransfers),
                 static_cast<unsigned long>(stats.OutBytes));
        text += line;
        auto peers = [&](const THashMap<TUdpAddress, TPeerRecord>& map) {
            for (const auto& [address, record] : map) {
                const TCongestionControl& cc = *record.CC;
                const int ibState = record.IBPeer ? record.IBPeer->GetState() : -1;
                snprintf(line, sizeof(line),
                         "%s\tIB: %d, RTT: %g  Timeout: %g  Window: %g  MaxWin: %g  FailRate: %g  TimeSinceLastRecv: %g  "
                         "Transfers: %d  MTU: %d\n",
                         FormatUdpAddress(address).c_str(), ibState, cc.Rtt * 1000.0, cc.GetTimeout() * 1000.0,
                         static_cast<double>(cc.Window), -1.0, static_cast<double>(cc.FailRate),
                         cc.TimeSinceLastRecv * 1000, cc.Transfers, cc.PacketSize.Get());
                text += line;
            }
        };
        text += "\nCongestion info:\n";
        peers(ActivePeers_);
        text += "\nCongestion info history:\n";
        peers(IdlePeers_);
        return text;
    }

    TIntrusivePtr<IUdpHost> CreateUdpHost(TIntrusivePtr<NPakrelSocket::ISocket> socket,
                                          TIntrusivePtr<IIBClientServer> ib) {
        return NPrivate::CreateUdpHost(std::move(socket), StepClock, {}, std::move(ib));
    }

    namespace NPrivate {
        TIntrusivePtr<IUdpHost> CreateUdpHost(TIntrusivePtr<NPakrelSocket::ISocket> socket, TStepClock clock,
                                              THostBounds bounds, TIntrusivePtr<IIBClientServer> ib) {
            if (!FillLocalAddressTable()) {
                return nullptr;
            }
            return MakeIntrusive<TUdpHost>(std::move(socket), std::move(clock), bounds, std::move(ib));
        }
    }  // namespace NPrivate
}  // namespace NPakrel
