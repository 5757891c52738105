#include "library/cpp/pakrel/v6/udp_host.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>

#include <algorithm>

#include "library/cpp/pakrel/v6/local_address.h"
#include "library/cpp/pakrel/v6/udp_host_impl.h"
#include "util/datetime/cputimer.h"
#include "util/network/init.h"
#include "util/system/cyclecount.h"
#include "util/system/fatal.h"

namespace NPakrel {
    namespace {
        ui64 TransferIdSeed() noexcept {
            NetworkInitInstance();
            return GetCycleCount() & 0x1fffffff;
        }

        std::atomic<ui64> TransferIdCounter{TransferIdSeed()};

        int NewTransferId() noexcept {
            for (;;) {
                const i32 id = static_cast<i32>(static_cast<ui32>(TransferIdCounter.fetch_add(1) + 1));
                if (id >= 0) {
                    return id;
                }
                TransferIdCounter.store(0);
            }
        }

        // Where the reports of broken InfiniBand bookkeeping point.
        constexpr TStringBuf HostFile = "library/cpp/pakrel/v6/udp_client_server";

        double CycleClock() {
            return static_cast<double>(GetCycleCount()) * CyclesPerSecondInstance().SecondsPerCycle;
        }

        // A datagram not sent for a passing reason: the packet waits for the next step.
        bool IsPassingSendFailure(int error) noexcept {
            return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EINTR;
        }
    }  // namespace

    void TInFlightTracker::Ack(int index, bool measure, float ageNow, TCongestionControl& cc) {
        ui8& acked = Acked[static_cast<size_t>(index)];
        if (acked) {
            return;
        }
        acked = 1;
        auto it = InFlight.find(index);
        if (it != InFlight.end()) {
            if (measure) {
                cc.RegisterRtt(ageNow + it->second);
            }
            InFlight.erase(it);
            cc.OnPacketAcked();
            return;
        }
        auto pos = std::find(ResendStack.begin(), ResendStack.end(), index);
        if (pos != ResendStack.end()) {
            *pos = ResendStack.back();
            ResendStack.pop_back();
        }
        auto lost = Lost.find(index);
        if (lost != Lost.end()) {
            if (measure) {
                cc.RegisterRtt(ageNow + lost->second);
            }
            Lost.erase(lost);
        }
    }

    void TInFlightTracker::Restart(TCongestionControl& cc) {
        NextIndex = 0;
        for (size_t i = 0; i < InFlight.size(); ++i) {
            cc.OnPacketLost();
        }
        InFlight.clear();
        Lost.clear();
        ResendStack.clear();
        std::fill(Acked.begin(), Acked.end(), 0);
    }

    TUdpHost::TUdpHost(TIntrusivePtr<NPakrelSocket::ISocket> socket, TStepClock clock,
                       NPrivate::TIncomingBounds bounds, TIntrusivePtr<IIBClientServer> ib)
        : Socket_(std::move(socket))
        , OwnPortTerm_(PortTerm(Socket_->GetNetworkOrderPort()))
        , Clock_(std::move(clock))
        , LastStepTime_(Clock_())
        , IB_(std::move(ib))
        , Bounds_(bounds)
        , RecvBuf_(new char[RecvBufPrefix + MaxDatagramSize]) {
    }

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
        while (!Outgoing_.empty()) {
            EndOutgoing(Outgoing_.begin());
        }
        while (!Incoming_.empty()) {
            EndIncoming(Incoming_.begin());
        }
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

    void TUdpHost::MakeIdle(const TUdpAddress& address, const TPeerRecord& record) {
        TPeerRecord& idle = IdlePeers_[address] = record;
        idle.IdleStamp = ++IdleStamps_;
        IdleOrder_.emplace_back(address, idle.IdleStamp);
        auto current = [this](const std::pair<TUdpAddress, ui64>& entry) {
            auto it = IdlePeers_.find(entry.first);
            return it != IdlePeers_.end() && it->second.IdleStamp == entry.second;
        };
        while (IdlePeers_.size() > Bounds_.IdlePeers) {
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

    void TUdpHost::ForgetUnservedPeer(const TUdpAddress& address) {
        auto it = ActivePeers_.find(address);
        if (it != ActivePeers_.end() && !it->second.Served && it->second.CC->Transfers == 0) {
            ActivePeers_.erase(it);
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

    int TUdpHost::Send(const TUdpAddress& to, THolder<TDataPacket> data, ui32 checksum, TGUID* messageId,
                       int priority) {
        if (to.Port == 0) {
            if (messageId && messageId->IsEmpty()) {
                *messageId = CreateGuid();
            }
            const int id = NewTransferId();
            SendResults_.push_back(TSendResult{id, false});
            return id;
        }
        const int id = NewTransferId();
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
        if (priority == 1 && IB_ && peer.IBPeer && !transfer.Data->GetSharedMemory()) {
            const i64 handle = IB_->Send(peer.IBPeer.Get(), transfer.Data.get(), transfer.MessageId);
            if (handle >= 0) {
                IBHandles_[handle] = key;
                transfer.OnIB = true;
                WakeUp();
                return id;
            }
            if (peer.IBPeer->GetState() == IIBPeer::Failed) {
                peer.IBPeer = nullptr;
            }
        }
        if (priority >= 0 && priority <= 2) {
            SendLists_[priority].push_back(key);
        }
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
        if (ib.Success) {
            transfer.CC->MarkHeard();
            *result = TSendResult{key.Id, true};
            EndOutgoing(it);
            return true;
        }
        // Again over UDP.
        SendLists_[transfer.Priority].push_back(key);
        WakeUp();
        return false;
    }

    void TUdpHost::EndOutgoing(TOutgoingMap::iterator it) {
        TOutgoingTransfer& transfer = *it->second;
        Pending_.OutTransfers -= 1;
        Pending_.OutBytes -= transfer.Data->GetSize();
        for (size_t i = 0; i < transfer.Tracker.InFlight.size(); ++i) {
            transfer.CC->OnPacketLost();
        }
        transfer.CC->AddTransfer(-1);
        Outgoing_.erase(it);
    }

    void TUdpHost::FailOutgoing(TOutgoingMap::iterator it) {
        SendResults_.push_back(TSendResult{it->first.Id, false});
        EndOutgoing(it);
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
        PeerSweepTime_ += dt;
        bool peerRemoved = false;

        if (PeerSweepTime_ > 1.0f) {
            for (auto it = IdlePeers_.begin(); it != IdlePeers_.end();) {
                auto current = it++;
                current->second.IdleSeconds += PeerSweepTime_;
                TIntrusivePtr<IIBPeer>& ib = current->second.IBPeer;
                if (ib && ib->GetState() == IIBPeer::Connected) {
                    continue;
                }
                ib = nullptr;
                if (current->second.IdleSeconds >= 600) {
                    IdlePeers_.erase(current);
                    peerRemoved = true;
                }
            }
            PeerSweepTime_ = 0;
        }

        for (auto it = ActivePeers_.begin(); it != ActivePeers_.end();) {
            auto current = it++;
            TCongestionControl& cc = *current->second.CC;
            if (cc.Transfers != 0) {
                if (!cc.Step(current->first, MaxWait_, dt)) {
                    ActivePeers_.erase(current);
                    peerRemoved = true;
                }
            } else {
                cc.Step(current->first, MaxWait_, 0);
                cc.MarkHeard();
                current->second.IdleSeconds = 0;
                if (current->second.Served) {
                    MakeIdle(current->first, current->second);
                }
                ActivePeers_.erase(current);
                peerRemoved = true;
            }
        }

        IncomingDuties(dt, peerRemoved);

        SendPending_ = false;
        StepOutgoing(SendLists_[2], dt, peerRemoved);
        StepOutgoing(SendLists_[1], dt, peerRemoved);
        StepOutgoing(SendLists_[0], dt, peerRemoved);
        if (SendLists_[2].size() >= 2) {
            std::rotate(SendLists_[2].begin(), SendLists_[2].begin() + 1, SendLists_[2].end());
        }

        GenerationTime_ += dt;
        if (GenerationTime_ > 135.0f) {
            for (const TTransferKey& key : OldGeneration_) {
                Completed_.erase(key);
            }
            OldGeneration_.swap(CurrentGeneration_);
            CurrentGeneration_.clear();
            GenerationTime_ = 0;
        }
    }

    void TUdpHost::StepOutgoing(TVector<TTransferKey>& list, float dt, bool peerRemoved) {
        size_t keep = 0;
        size_t i = 0;
        bool stop = false;
        for (; i < list.size() && !stop; ++i) {
            const TTransferKey key = list[i];
            auto it = Outgoing_.find(key);
            if (it == Outgoing_.end()) {
                continue;
            }
            TOutgoingTransfer& transfer = *it->second;
            TCongestionControl& cc = *transfer.CC;
            const ui64 size = transfer.Data->GetSize();

            if (transfer.PacketCount == 0) {
                if (cc.PacketSize == 0) {
                    if (!cc.MTUDiscovery) {
                        cc.MTUDiscovery = MakeIntrusive<TLameMTUDiscovery>();
                    }
                    if (cc.MTUDiscovery->Elapsed > 0.3f) {
                        cc.MTUDiscovery = nullptr;
                        cc.SetPacketSize(StandardPacketSize);
                    } else {
                        if (!cc.MTUDiscovery->ProbeOutstanding) {
                            memset(Build_, 0, MaxDatagramSize);
                            WriteLE<ui32>(Build_ + 4, 0);
                            Build_[8] = Probe;
                            WriteLE<ui16>(Build_ + 9, Socket_->GetNetworkOrderPort());
                            SendDatagram(*Socket_, Build_, MaxDatagramSize, transfer.Destination, true);
                            cc.MTUDiscovery->ProbeOutstanding = 1;
                            cc.MTUDiscovery->ProbeTimer = 0;
                        }
                        list[keep++] = key;
                        continue;
                    }
                }
                if (cc.PacketSize == StandardPacketSize || IB_) {
                    // Now and then the path is measured again (standard packets)
                    // or the peer asked again for its InfiniBand record.
                    // An empty message draws like a one-byte one.
                    const ui64 divisor = (50000000 / std::max<ui64>(size, 1)) | 1;
                    if (NextRandom() % divisor == 0) {
                        const bool mtu = cc.PacketSize == StandardPacketSize;
                        const int probeSize = mtu ? MaxDatagramSize : ProbeSize;
                        memset(Build_, 0, static_cast<size_t>(probeSize));
                        Build_[8] = Probe;
                        WriteLE<ui16>(Build_ + 9, Socket_->GetNetworkOrderPort());
                        SendDatagram(*Socket_, Build_, probeSize, transfer.Destination, mtu);
                    }
                }
                transfer.PacketSize = cc.PacketSize;
                transfer.LastPacketSize = static_cast<int>(size % static_cast<ui64>(transfer.PacketSize));
                transfer.PacketCount = static_cast<int>(size / static_cast<ui64>(transfer.PacketSize) + 1);
                transfer.Tracker.Acked.assign(static_cast<size_t>(transfer.PacketCount), 0);
            }

            TInFlightTracker& tracker = transfer.Tracker;
            const float timeout = cc.GetTimeout();
            transfer.NextTimeout = cc.Window < 1.0f ? cc.Rtt : 1000.0f;
            for (auto& lost : tracker.Lost) {
                lost.second += dt;
            }
            for (auto f = tracker.InFlight.begin(); f != tracker.InFlight.end();) {
                auto current = f++;
                current->second += dt;
                if (current->second > timeout) {
                    tracker.ResendStack.push_back(current->first);
                    tracker.Lost[current->first] = current->second;
                    tracker.InFlight.erase(current);
                    cc.OnPacketLost();
                } else {
                    transfer.NextTimeout = std::min(transfer.NextTimeout, timeout - current->second);
                }
            }
            MaxWait_ = std::min(MaxWait_, transfer.NextTimeout);

            if (peerRemoved && cc.IsDead()) {
                FailOutgoing(it);
                continue;
            }

            TSharedMemory* segment = transfer.Data->GetSharedMemory();
            const bool jumbo = transfer.PacketSize == JumboPacketSize;
            const char type = segment ? (jumbo ? ShmDataJumbo : ShmDataStandard) : (jumbo ? DataJumbo : DataStandard);
            bool ended = false;
            for (;;) {
                if (cc.Padding + cc.InFlight + cc.Jitter > cc.Window) {
                    cc.WindowLimited = true;
                    break;
                }
                if (!(cc.SendTokens > 0)) {
                    break;
                }
                const float t = SinceLastStep();
                int index;
                if (!tracker.ResendStack.empty()) {
                    index = tracker.ResendStack.back();
                    tracker.ResendStack.pop_back();
                } else if (tracker.NextIndex == transfer.PacketCount) {
                    cc.AllSent = true;
                    break;
                } else {
                    index = tracker.NextIndex++;
                }
                cc.InFlight += 1;
                cc.SendTokens -= 1;
                tracker.InFlight[index] = -t;
                // Whatever was said of this index before (an Ack of an earlier
                // copy before a restart, or of one not sent yet), only an Ack
                // of this copy takes it out of flight.
                tracker.Acked[static_cast<size_t>(index)] = 0;

                WriteLE<i32>(Build_ + 4, key.Id);
                Build_[8] = type;
                WriteLE<ui32>(Build_ + 9, transfer.Attempt);
                WriteLE<i32>(Build_ + 13, index);
                int offset = DataHeaderSize;
                if (index == 0) {
                    memcpy(Build_ + 17, &transfer.MessageId, 16);
                    WriteLE<ui32>(Build_ + 33, transfer.Checksum);
                    offset = FirstDataHeaderSize;
                    if (segment) {
                        const TGUID id = segment->GetId();
                        memcpy(Build_ + 37, &id, 16);
                        WriteLE<i32>(Build_ + 53, segment->GetSize());
                        offset = FirstShmDataHeaderSize;
                    }
                }
                const int bytes = index == transfer.PacketCount - 1 ? transfer.LastPacketSize : transfer.PacketSize;
                transfer.Data->GetChain().CopyOut(static_cast<ui64>(index) * static_cast<ui64>(transfer.PacketSize),
                                                  Build_ + offset, static_cast<ui64>(bytes));
                const int result = SendDatagram(*Socket_, Build_, offset + bytes, transfer.Destination, false);
                if (result == 0) {
                    continue;
                }
                const int error = errno;
                if (result == 1 && IsPassingSendFailure(error)) {
                    tracker.InFlight.erase(index);
                    cc.InFlight -= 1;
                    tracker.ResendStack.push_back(index);
                    MaxWait_ = 0;
                    stop = true;
                    break;
                }
                // Unreachable, or a failure that retrying won't mend.
                FailOutgoing(it);
                ended = true;
                break;
            }
            if (!ended) {
                list[keep++] = key;
            }
        }
        for (; i < list.size(); ++i) {
            list[keep++] = list[i];
        }
        list.resize(keep);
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
                 static_cast<int>(Incoming_.size()), static_cast<int>(SendLists_[0].size()),
                 static_cast<int>(SendLists_[1].size()), static_cast<int>(SendLists_[2].size()));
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
                         cc.TimeSinceLastRecv * 1000, cc.Transfers, cc.PacketSize);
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
        return NPrivate::CreateUdpHost(std::move(socket), CycleClock, {}, std::move(ib));
    }

    namespace NPrivate {
        TIntrusivePtr<IUdpHost> CreateUdpHost(TIntrusivePtr<NPakrelSocket::ISocket> socket, TStepClock clock,
                                              TIncomingBounds bounds, TIntrusivePtr<IIBClientServer> ib) {
            if (!FillLocalAddressTable()) {
                return nullptr;
            }
            return MakeIntrusive<TUdpHost>(std::move(socket), std::move(clock), bounds, std::move(ib));
        }
    }  // namespace NPrivate
}  // namespace NPakrel
