// The receiving side of a UDP host: the receive loop, what each packet type
// does, the assembly of incoming transfers and their acknowledgements.
//
// Datagrams come from anyone who reaches the port: every field is read only
// after the length that holds it was checked, and indices and sizes are
// bounded. What an incomplete transfer holds grows with the packets that
// arrived, never with the index one of them names, and is bounded per source
// host and in total.

#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "library/cpp/pakrel/v6/checksum.h"
#include "library/cpp/pakrel/v6/local_address.h"
#include "library/cpp/pakrel/v6/udp_host_impl.h"

namespace NPakrel {
    namespace {
        // What a transfer costs beyond its packets: its record and map entry,
        // and the record of its source, which goes with its last transfer
        // unless the source was served.
        constexpr ui64 TransferOverhead = 768;
        // What a held packet costs beyond its block: its entry in the slot map.
        constexpr ui64 SlotOverhead = 64;

        // A held packet is a copy of its data or the whole receive buffer it came in.
        constexpr ui64 PacketCost(bool wholeBuffer, ui64 dataSize) noexcept {
            return SlotOverhead + RecvBufPrefix + (wholeBuffer ? static_cast<ui64>(MaxDatagramSize) : dataSize);
        }
        constexpr ui64 MaxPacketCost = PacketCost(true, 0);

        // A copy has data offset 0.
        ui64 BlockCost(const TBlockHeader& header) noexcept {
            return PacketCost(header.DataOffset != 0, static_cast<ui64>(header.DataSize));
        }

        ui64 BlockCost(const char* block) noexcept {
            TBlockHeader header;
            memcpy(&header, block, sizeof(header));
            return BlockCost(header);
        }

        // Whether the segment a first packet names can be attached at all:
        // one of this machine's processes names it, the id is not empty and
        // the size is one a message may have.
        bool MayAttach(const char* d, const TUdpAddress& source) noexcept {
            TGUID id;
            memcpy(&id, d + 37, 16);
            const i32 size = ReadLE<i32>(d + 53);
            return IsLocalAddress(source) && !id.IsEmpty() && size >= 0 && static_cast<ui64>(size) <= MaxMessageSize;
        }
    }  // namespace

    bool TCharges::Fits(const TUdpAddress& source, ui64 bytes, const NPrivate::THostBounds& bounds) const {
        auto it = BySource_.find(HostOf(source));
        const ui64 bySource = it == BySource_.end() ? 0 : it->second;
        return bySource + bytes <= bounds.PerSource && Total_ + bytes <= bounds.Total;
    }

    void TCharges::Move(const TUdpAddress& source, ui64 from, ui64 to) {
        if (from == to) {
            return;
        }
        auto it = BySource_.try_emplace(HostOf(source)).first;
        it->second = it->second - from + to;
        if (it->second == 0) {
            BySource_.erase(it);
        }
        Total_ = Total_ - from + to;
    }

    const TGUID* TCompletedTransfers::Find(const TTransferKey& key) const {
        auto it = Entries_.find(key);
        return it == Entries_.end() ? nullptr : &it->MessageId;
    }

    void TCompletedTransfers::Add(const TTransferKey& key, const TGUID& messageId) {
        auto [it, fresh] = Entries_.EmplaceIfMissing(key, key, messageId, Generation_);
        if (!fresh) {
            return;
        }
        TEntry* entry = &*it;
        Order_.PushBack(entry);
        TSource& source = Sources_[HostOf(key.Address)];
        source.Entries.PushBack(entry);
        source.Count += 1;
        if (source.Count > PerSource_) {
            Remove(source.Entries.Front());
        }
        if (Entries_.size() > Total_) {
            Remove(Order_.Front());
        }
    }

    void TCompletedTransfers::Erase(const TTransferKey& key) {
        auto it = Entries_.find(key);
        if (it != Entries_.end()) {
            Remove(&*it);
        }
    }

    void TCompletedTransfers::NextGeneration() {
        Generation_ += 1;
        while (TEntry* oldest = Order_.Front()) {
            if (oldest->Generation + 2 > Generation_) {
                break;
            }
            Remove(oldest);
        }
    }

    void TCompletedTransfers::Remove(TEntry* entry) {
        auto source = Sources_.find(HostOf(entry->Key.Address));
        if (--source->second.Count == 0) {
            Sources_.erase(source);
        }
        const TTransferKey key = entry->Key;
        Entries_.erase(key);  // the entry leaves both lists as it goes
    }

    void TUdpHost::Reply(const sockaddr_in6& to, int size) {
        SendDatagram(*Socket_, Build_, size, to, false);
    }

    void TUdpHost::ReplyShmFailed(i32 id, ui32 attempt, const sockaddr_in6& to) {
        WriteLE<i32>(Build_ + 4, id);
        Build_[8] = ShmFailed;
        WriteLE<ui32>(Build_ + 9, attempt);
        Reply(to, ShmFailedSize);
    }

    void TUdpHost::RecvCycle() {
        for (;;) {
            sockaddr_in6 source = {};
            iovec iov = {RecvBuf_.get() + RecvBufPrefix, static_cast<size_t>(MaxDatagramSize)};
            msghdr msg = {};
            msg.msg_name = &source;
            msg.msg_namelen = sizeof(source);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            ssize_t size;
            if (Socket_->HasDirectReceive()) {
                size = Socket_->ReceiveMessage(&msg, 0);
            } else {
                THolder<NPakrelSocket::TReceivedDatagram> packet(Socket_->ReceivePacket(&source, nullptr));
                size = packet ? std::min(packet->DataSize, MaxDatagramSize) : -1;
                if (size > 0) {
                    memcpy(RecvBuf_.get() + RecvBufPrefix, packet->Data(), static_cast<size_t>(size));
                }
            }
            if (size < 0) {
                return;
            }
            if (size < 4) {
                continue;
            }
            OnDatagram(static_cast<int>(size), source);
        }
    }

    void TUdpHost::OnDatagram(int size, const sockaddr_in6& source) {
        char* d = RecvBuf_.get() + RecvBufPrefix;
        if (!VerifyDatagram(d, size, source, OwnPortTerm_)) {
            return;
        }
        if (size < HeaderSize) {
            return;
        }
        const int type = static_cast<i8>(d[8]);
        if (type < 0 || type > 10 || size < MinimumLength(type)) {
            return;
        }
        const double now = LastStepTime_ + SinceLastStep();
        const TUdpAddress from = FromSockAddr(reinterpret_cast<const sockaddr*>(&source));
        const TTransferKey key{from, ReadLE<i32>(d + 4)};
        switch (type) {
            case DataJumbo:
            case DataStandard:
            case ShmDataJumbo:
            case ShmDataStandard:
                OnData(d, size, source, key, type, now);
                break;
            case Ack:
                OnAck(d, size, key, now);
                break;
            case Complete:
                OnComplete(d, key, now);
                break;
            case Restart:
                OnRestart(d, key, now);
                break;
            case Probe:
                OnProbe(d, source);
                break;
            case ProbeReply:
                OnProbeReply(d, size, from);
                break;
            case Abort:
                OnAbort(d, size, from);
                break;
            case ShmFailed:
                OnShmFailed(d, key);
                break;
        }
    }

    bool TUdpHost::Recharge(const TUdpAddress& source, TIncomingTransfer& transfer, ui64 from, ui64 to) {
        if (to > from && !Received_.Fits(source, to - from, Bounds_)) {
            return false;
        }
        Received_.Move(source, from, to);
        transfer.ChargedBytes = transfer.ChargedBytes - from + to;
        return true;
    }

    void TUdpHost::Uncharge(const TUdpAddress& source, TIncomingTransfer& transfer) {
        Recharge(source, transfer, transfer.ChargedBytes, 0);
    }

    bool TUdpHost::AttachSegment(TIncomingTransfer& transfer, const char* d, const TUdpAddress& source) {
        TGUID id;
        memcpy(&id, d + 37, 16);
        const i32 size = ReadLE<i32>(d + 53);
        // Never someone else's segment or one smaller than announced.
        if (!MayAttach(d, source)) {
            return false;
        }
        TIntrusivePtr<TSharedMemory> segment = MakeIntrusive<TSharedMemory>();
        if (!segment->Open(id, size)) {
            return false;
        }
        shmid_ds info;
        if (shmctl(segment->GetHandle(), IPC_STAT, &info) != 0 || info.shm_perm.uid != geteuid() ||
            info.shm_segsz < static_cast<size_t>(size)) {
            return false;
        }
        // Marked for removal at once: it goes when both processes let go, however they end.
        shmctl(segment->GetHandle(), IPC_RMID, nullptr);
        // No page of it is touched before the message is whole: a peer may
        // name a segment it never wrote.
        transfer.Segment = std::move(segment);
        return true;
    }

    void TUdpHost::DropPackets(TIncomingTransfer& transfer, std::map<i32, std::unique_ptr<char[]>>::iterator from) {
        ui64 cost = 0;
        for (auto it = from; it != transfer.Blocks.end(); ++it) {
            cost += BlockCost(it->second.get());
            Pending_.InBytes -= static_cast<ui64>(transfer.PacketSize);
        }
        transfer.Blocks.erase(from, transfer.Blocks.end());
        Recharge(transfer.Key.Address, transfer, transfer.ChargedBytes, transfer.ChargedBytes - cost);
    }

    void TUdpHost::OnData(char* d, int size, const sockaddr_in6& source, const TTransferKey& key, int type,
                          double now) {
        const ui32 attempt = ReadLE<ui32>(d + 9);
        const i32 index = ReadLE<i32>(d + 13);
        const int packetSize = type == DataJumbo || type == ShmDataJumbo ? JumboPacketSize : StandardPacketSize;
        const int dataOffset = index != 0 ? DataHeaderSize : IsShmPacket(type) ? FirstShmDataHeaderSize : FirstDataHeaderSize;
        if (index < 0 || static_cast<ui64>(index) > MaxMessageSize / static_cast<ui64>(packetSize) || size < dataOffset) {
            return;
        }
        if (const TGUID* done = Completed_.Find(key)) {
            TGUID id;
            if (index == 0) {
                memcpy(&id, d + 17, 16);
            }
            if (index == 0 && id != *done) {
                Completed_.Erase(key);
            } else {
                WriteLE<i32>(Build_ + 4, key.Id);
                Build_[8] = Complete;
                memcpy(Build_ + 9, done, 16);
                WriteLE<i32>(Build_ + 25, index);
                Reply(source, CompleteSize);
                return;
            }
        }

        const int length = size - dataOffset;
        if (length > packetSize) {
            return;
        }
        auto it = Incoming_.find(key);
        if (it != Incoming_.end() && it->second->CC->IsDead()) {
            // Its peer was found dead: what came before is gone, this starts anew.
            EndIncoming(it);
            it = Incoming_.end();
        }
        const bool shmFirst = index == 0 && IsShmPacket(type);
        if (shmFirst && (it == Incoming_.end() || !it->second->Segment) && !MayAttach(d, key.Address)) {
            // A segment no message can be in: the sender hears at once.
            const bool known = it != Incoming_.end();
            ReplyShmFailed(key.Id, known ? it->second->Attempt : attempt, known ? it->second->Source : source);
            return;
        }
        if (it == Incoming_.end()) {
            // A new transfer starts only when its first packet fits the bounds.
            if (!Received_.Fits(key.Address, TransferOverhead + MaxPacketCost, Bounds_)) {
                return;
            }
            auto fresh = MakeHolder<TIncomingTransfer>();
            Recharge(key.Address, *fresh, 0, TransferOverhead);
            fresh->Key = key;
            fresh->Source = source;
            fresh->Attempt = attempt;
            fresh->CC = GetPeer(key.Address).CC;
            fresh->CC->AddTransfer(1);
            fresh->LastProgress = now;
            fresh->Due = now + Bounds_.ReceivingStall;
            Pending_.InTransfers += 1;
            IncomingTimers_.Insert(fresh.get());
            it = Incoming_.insert(std::make_pair(key, std::move(fresh))).first;
        }
        TIncomingTransfer& transfer = *it->second;
        transfer.CC->MarkHeard();

        if (index == 0) {
            memcpy(&transfer.MessageId, d + 17, 16);
            transfer.Checksum = ReadLE<ui32>(d + 33);
            if (IsShmPacket(type) && !transfer.Segment && !AttachSegment(transfer, d, key.Address)) {
                ReplyShmFailed(key.Id, transfer.Attempt, transfer.Source);
                return;
            }
        }
        if (attempt != transfer.Attempt) {
            WriteLE<i32>(Build_ + 4, key.Id);
            Build_[8] = Restart;
            WriteLE<ui32>(Build_ + 9, transfer.Attempt);
            Reply(transfer.Source, RestartSize);
            return;
        }
        if (transfer.PacketSize != packetSize) {
            // A sender keeps one packet size for the whole transfer: packets
            // of the other size are another sender's, and the latest wins, so
            // that one forged packet cannot fix the size for good.
            DropPackets(transfer, transfer.Blocks.begin());
            transfer.LastSeen = false;
            transfer.PendingAcks.clear();
            static_cast<TIntrusiveListItem<TIncomingTransfer, TAckListTag>&>(transfer).Unlink();
            transfer.PacketSize = packetSize;
        }
        // Nothing past the message's end: the short last packet closes it.
        if (transfer.LastSeen && index > transfer.LastIndex) {
            return;
        }
        // A whole jumbo packet stays in the buffer it was received in; any
        // other is copied into a block of its own size, so that a short
        // datagram never holds a whole buffer.
        const bool keepBuffer = length == JumboPacketSize;
        const ui64 cost = PacketCost(keepBuffer, static_cast<ui64>(length));
        auto slot = transfer.Blocks.find(index);
        const bool replaces = slot != transfer.Blocks.end();
        if (!Recharge(key.Address, transfer, replaces ? BlockCost(slot->second.get()) : 0, cost)) {
            return;
        }

        std::unique_ptr<char[]> block;
        TBlockHeader header;
        if (!keepBuffer) {
            block.reset(new char[RecvBufPrefix + static_cast<size_t>(length)]);
            memcpy(block.get() + RecvBufPrefix, d + dataOffset, static_cast<size_t>(length));
            header.DataOffset = 0;
        } else {
            std::unique_ptr<char[]> next(new char[RecvBufPrefix + MaxDatagramSize]);
            block = std::move(RecvBuf_);
            RecvBuf_ = std::move(next);
            header.DataOffset = dataOffset;
        }
        header.DataSize = length;
        header.PartialSum = FoldSum(WordSum(block.get() + RecvBufPrefix + header.DataOffset, static_cast<size_t>(length)));
        memcpy(block.get(), &header, sizeof(header));

        if (replaces) {
            Pending_.InBytes -= static_cast<ui64>(transfer.PacketSize);
            slot->second = std::move(block);
        } else {
            transfer.Blocks.try_emplace(index, std::move(block));
            transfer.LastProgress = now;
        }
        Pending_.InBytes += static_cast<ui64>(transfer.PacketSize);
        if (length != transfer.PacketSize) {
            if (!transfer.LastSeen || index < transfer.LastIndex) {
                transfer.LastSeen = true;
                transfer.LastIndex = index;
                transfer.LastPacketSize = length;
                DropPackets(transfer, transfer.Blocks.upper_bound(index));
                std::erase_if(transfer.PendingAcks, [index](int pending) { return pending > index; });
            }
        } else if (transfer.LastSeen && index == transfer.LastIndex) {
            // A whole packet where the short last one was: that one was not the last.
            transfer.LastSeen = false;
        }
        if (transfer.LastSeen && transfer.Blocks.size() == static_cast<size_t>(transfer.LastIndex) + 1) {
            CompleteIncoming(it, index);
            return;
        }
        if (static_cast<TIntrusiveListItem<TIncomingTransfer, TAckListTag>&>(transfer).Empty()) {
            PendingAcks_.PushBack(&transfer);
        }
        transfer.PendingAcks.push_back(index);
    }

    void TUdpHost::CompleteIncoming(TIncomingMap::iterator it, int lastIndex) {
        const TTransferKey key = it->first;
        TIncomingTransfer& transfer = *it->second;
        auto request = MakeHolder<TUdpRequest>();
        request->Address = key.Address;
        request->Guid = transfer.MessageId;
        request->Data = MakeHolder<TDataPacket>();
        TDatagramChecksum sum;
        ui64 blockBytes = 0;
        // Every index up to the last is held: the message is whole.
        for (auto& [index, block] : transfer.Blocks) {
            TBlockHeader header;
            memcpy(&header, block.get(), sizeof(header));
            blockBytes += BlockCost(header);
            sum.AddFolded(header.PartialSum, static_cast<size_t>(header.DataSize));
            const char* data = block.get() + RecvBufPrefix + header.DataOffset;
            request->Data->AppendOwned(std::move(block), data, static_cast<size_t>(header.DataSize));
            Pending_.InBytes -= static_cast<ui64>(transfer.PacketSize);
        }
        if (transfer.Segment) {
            request->Data->SetSharedMemory(transfer.Segment);
        }
        // The slots' bytes now belong to the request; the record stays charged.
        Recharge(key.Address, transfer, transfer.ChargedBytes, transfer.ChargedBytes - blockBytes);
        transfer.Blocks.clear();
        transfer.LastSeen = false;

        if (sum.Value() == transfer.Checksum) {
            if (transfer.Segment) {
                // Now that the data is there to be read: the sender's pages
                // mapped in one call rather than a fault per page (no effect
                // where the kernel lacks it).
                madvise(transfer.Segment->GetPtr(), static_cast<size_t>(transfer.Segment->GetSize()),
                        MADV_POPULATE_READ);
            }
            Requests_.push_back(std::move(request));
            Completed_.Add(key, transfer.MessageId);
            WriteLE<i32>(Build_ + 4, key.Id);
            Build_[8] = Complete;
            memcpy(Build_ + 9, &transfer.MessageId, 16);
            WriteLE<i32>(Build_ + 25, lastIndex);
            Reply(transfer.Source, CompleteSize);
            EndIncoming(it);
            return;
        }
        transfer.Attempt += 1;
        transfer.PendingAcks.clear();
        static_cast<TIntrusiveListItem<TIncomingTransfer, TAckListTag>&>(transfer).Unlink();
        WriteLE<i32>(Build_ + 4, key.Id);
        Build_[8] = Restart;
        WriteLE<ui32>(Build_ + 9, transfer.Attempt);
        Reply(transfer.Source, RestartSize);
    }

    void TUdpHost::EndIncoming(TIncomingMap::iterator it) {
        TIncomingTransfer& transfer = *it->second;
        Pending_.InTransfers -= 1;
        Pending_.InBytes -= transfer.Blocks.size() * static_cast<ui64>(transfer.PacketSize);
        Uncharge(it->first.Address, transfer);
        transfer.CC->AddTransfer(-1);
        const TIntrusivePtr<TCongestionControl> cc = transfer.CC;
        const TUdpAddress source = it->first.Address;
        Incoming_.erase(it);
        PeerTransferEnded(source, cc.Get());
    }

    void TUdpHost::OnAck(const char* d, int size, const TTransferKey& key, double now) {
        auto it = Outgoing_.find(key);
        if (it == Outgoing_.end() || it->second->PacketCount == 0) {
            return;
        }
        TOutgoingTransfer& transfer = *it->second;
        transfer.CC->MarkHeard();
        if (ReadLE<ui32>(d + 9) != transfer.Attempt) {
            return;
        }
        bool progress = false;
        const int count = (size - AckHeaderSize) / 8;
        for (int j = 0; j < count; ++j) {
            const i32 x = ReadLE<i32>(d + AckHeaderSize + 8 * j);
            const ui32 mask = ReadLE<ui32>(d + AckHeaderSize + 8 * j + 4);
            if (x >= 0 && x < transfer.PacketCount) {
                progress |= transfer.Tracker.Ack(x, j == count - 1, now, *transfer.CC);
            }
            for (int k = 0; k < 32; ++k) {
                const i64 y = static_cast<i64>(x) - 1 - k;
                if ((mask >> k & 1) && y >= 0 && y < transfer.PacketCount) {
                    progress |= transfer.Tracker.Ack(static_cast<int>(y), false, now, *transfer.CC);
                }
            }
        }
        if (progress) {
            Progress(transfer, now);
        }
        Update(transfer, now);
        // Packets left flight: the window may have room.
        MarkDue(*transfer.Peer);
    }

    void TUdpHost::OnComplete(const char* d, const TTransferKey& key, double now) {
        auto it = Outgoing_.find(key);
        if (it == Outgoing_.end() || it->second->OnIB) {
            return;
        }
        TOutgoingTransfer& transfer = *it->second;
        transfer.CC->MarkHeard();
        TGUID id;
        memcpy(&id, d + 9, 16);
        if (id != transfer.MessageId) {
            transfer.Tracker.Restart(*transfer.CC, false);
            Update(transfer, now);
            return;
        }
        const i32 index = ReadLE<i32>(d + 25);
        if (index >= 0 && index < transfer.PacketCount) {
            transfer.Tracker.Ack(index, true, now, *transfer.CC);
        }
        for (const auto& flight : transfer.Tracker.InFlight) {
            transfer.Tracker.Acked[static_cast<size_t>(flight.first)] |= TInFlightTracker::AckedNow;
            transfer.CC->OnPacketAcked();
        }
        transfer.Tracker.InFlight.clear();
        transfer.Peer->LastProgress = now;
        MarkDue(*transfer.Peer);
        SendResults_.push_back(TSendResult{key.Id, true});
        EndOutgoing(it);
    }

    void TUdpHost::OnRestart(const char* d, const TTransferKey& key, double now) {
        auto it = Outgoing_.find(key);
        if (it == Outgoing_.end() || it->second->OnIB) {
            return;
        }
        TOutgoingTransfer& transfer = *it->second;
        transfer.CC->MarkHeard();
        const ui32 attempt = ReadLE<ui32>(d + 9);
        if (attempt != transfer.Attempt) {
            transfer.Attempt = attempt;
            transfer.Tracker.Restart(*transfer.CC, true);
            Update(transfer, now);
        }
    }

    void TUdpHost::OnProbe(const char* d, const sockaddr_in6& source) {
        sockaddr_in6 to = source;
        memcpy(&to.sin6_port, d + 9, 2);
        WriteLE<ui32>(Build_ + 4, 0);
        Build_[8] = ProbeReply;
        if (!IB_) {
            Reply(to, ProbeReplyShortSize);
            return;
        }
        // Our connect record and the prober's address as we see it.
        static_assert(HeaderSize + sizeof(TIBConnectInfo) + sizeof(sockaddr_in6) == ProbeReplyLongSize);
        memcpy(Build_ + HeaderSize, &IB_->GetConnectInfo(), sizeof(TIBConnectInfo));
        memcpy(Build_ + HeaderSize + sizeof(TIBConnectInfo), &to, sizeof(to));
        Reply(to, ProbeReplyLongSize);
    }

    void TUdpHost::OnProbeReply(const char* d, int size, const TUdpAddress& source) {
        // Only peers we keep a record of were probed: a reply from anyone
        // else makes none.
        if (!FindPeer(source)) {
            return;
        }
        TPeerRecord& record = GetPeer(source);
        record.CC->SetPacketSize(JumboPacketSize);
        record.CC->MTUDiscovery = nullptr;
        auto sending = SendingPeers_.find(source);
        if (sending != SendingPeers_.end()) {
            MarkDue(*sending->second);  // transfers waiting for the size start
        }
        if (size != ProbeReplyLongSize || !IB_ || record.IBPeer) {
            return;
        }
        TIBConnectInfo info;
        memcpy(&info, d + HeaderSize, sizeof(info));
        sockaddr_in6 own;
        memcpy(&own, d + HeaderSize + sizeof(info), sizeof(own));
        record.IBPeer = IB_->ConnectPeer(info, source, FromSockAddr(reinterpret_cast<const sockaddr*>(&own)));
    }

    void TUdpHost::OnAbort(const char* d, int size, const TUdpAddress& source) {
        const TMaybe<TAbortKey> key = GetAbortKey();
        if (key && size == AbortSize && memcmp(d + 9, key->data(), 16) == 0 && IsLocalAddress(source)) {
            abort();
        }
    }

    void TUdpHost::OnShmFailed(const char* d, const TTransferKey& key) {
        auto it = Outgoing_.find(key);
        if (it == Outgoing_.end() || !it->second->Data->GetSharedMemory() ||
            ReadLE<ui32>(d + 9) != it->second->Attempt) {
            return;
        }
        it->second->CC->MarkHeard();
        FailOutgoing(*it->second);
    }

    void TUdpHost::SendAck(TIncomingTransfer& transfer) {
        const int most = (transfer.PacketSize - AckHeaderSize) / 8;
        TVector<int>& pending = transfer.PendingAcks;
        std::sort(pending.begin(), pending.end());
        WriteLE<i32>(Build_ + 4, transfer.Key.Id);
        Build_[8] = Ack;
        WriteLE<ui32>(Build_ + 9, transfer.Attempt);
        int entries = 0;
        int last = 0;
        for (size_t j = 0; j < pending.size() && entries < most; ++j) {
            const int x = pending[j];
            if (j + 1 != pending.size() && x <= last + 30) {
                continue;
            }
            // Bit k: packet x - 1 - k is held, for the 32 packets below x.
            ui32 mask = 0;
            for (auto below = transfer.Blocks.lower_bound(x); below != transfer.Blocks.begin();) {
                --below;
                const int k = x - 1 - below->first;
                if (k >= std::min(x, 32)) {
                    break;
                }
                mask |= 1u << k;
            }
            WriteLE<i32>(Build_ + AckHeaderSize + 8 * entries, x);
            WriteLE<ui32>(Build_ + AckHeaderSize + 8 * entries + 4, mask);
            ++entries;
            last = x;
        }
        pending.clear();
        Reply(transfer.Source, AckHeaderSize + 8 * entries);
    }

    void TUdpHost::IncomingDuties(double now) {
        // Those whose time without a packet taken may be up: their timers
        // stay where they were set when they last made progress.
        while (TIncomingTransfer* transfer = IncomingTimers_.First()) {
            if (transfer->Due > now) {
                break;
            }
            IncomingTimers_.Erase(transfer);
            if (transfer->CC->IsDead() || now - transfer->LastProgress >= Bounds_.ReceivingStall) {
                EndIncoming(Incoming_.find(transfer->Key));
                continue;
            }
            transfer->Due = transfer->LastProgress + Bounds_.ReceivingStall;
            IncomingTimers_.Insert(transfer);
        }
        while (TIncomingTransfer* transfer = PendingAcks_.PopFront()) {
            if (!transfer->PendingAcks.empty()) {
                SendAck(*transfer);
            }
        }
    }
}  // namespace NPakrel
