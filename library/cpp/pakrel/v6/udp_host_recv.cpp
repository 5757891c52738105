// The receiving side of a UDP host: the receive loop, what each packet type
// does, the assembly of incoming transfers and their acknowledgements.
//
// Datagrams come from anyone who reaches the port: every field is read only
// after the length that holds it was checked, and indices and sizes are
// bounded. What an incomplete transfer holds grows with the packets that
// arrived, never with the index one of them names, within the budget
// (transfer_budget.h). A datagram refused changes nothing, and a packet
// acknowledged stays until its message is whole, a new attempt starts or the
// transfer ends.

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
        // A copy has data offset 0.
        ui64 BlockCost(const char* block) noexcept {
            TBlockHeader header;
            memcpy(&header, block, sizeof(header));
            return NCost::HeldPacket(header.DataOffset != 0, static_cast<ui64>(header.DataSize));
        }

        // Index of a data packet type's size class in TIncomingTransfer::Sizes.
        int SizeClass(int type) noexcept {
            return type == DataJumbo || type == ShmDataJumbo ? 0 : 1;
        }

        int PacketSizeOf(int sizeClass) noexcept {
            return sizeClass == 0 ? JumboPacketSize : StandardPacketSize;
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

        bool NamesSegment(const char* d, const TSharedMemory& segment) noexcept {
            TGUID id;
            memcpy(&id, d + 37, 16);
            return id == segment.GetId() && ReadLE<i32>(d + 53) == segment.GetSize();
        }
    }  // namespace

    void TUdpHost::Reply(const sockaddr_in6& to, int size) {
        SendDatagram(*Socket_, Build_, size, to, false);
    }

    void TUdpHost::ReplyComplete(i32 id, const TGUID& messageId, i32 index, const sockaddr_in6& to) {
        WriteLE<i32>(Build_ + 4, id);
        Build_[8] = Complete;
        memcpy(Build_ + 9, &messageId, 16);
        WriteLE<i32>(Build_ + 25, index);
        Reply(to, CompleteSize);
    }

    void TUdpHost::ReplyRestart(i32 id, ui32 attempt, const sockaddr_in6& to) {
        WriteLE<i32>(Build_ + 4, id);
        Build_[8] = Restart;
        WriteLE<ui32>(Build_ + 9, attempt);
        Reply(to, RestartSize);
    }

    void TUdpHost::ReplyShmFailed(i32 id, ui32 attempt, const sockaddr_in6& to) {
        WriteLE<i32>(Build_ + 4, id);
        Build_[8] = ShmFailed;
        WriteLE<ui32>(Build_ + 9, attempt);
        Reply(to, ShmFailedSize);
    }

    int TUdpHost::ReceiveBatch(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            if (!Batch_[i]) {
                Batch_[i].reset(new char[RecvBufPrefix + MaxDatagramSize]);
            }
            BatchSources_[i] = {};
            BatchVectors_[i] = {Batch_[i].get() + RecvBufPrefix, static_cast<size_t>(MaxDatagramSize)};
            BatchHeaders_[i] = {};
            msghdr& msg = BatchHeaders_[i].msg_hdr;
            msg.msg_name = &BatchSources_[i];
            msg.msg_namelen = sizeof(BatchSources_[i]);
            msg.msg_iov = &BatchVectors_[i];
            msg.msg_iovlen = 1;
        }
        if (Socket_->HasDirectReceive()) {
            return Socket_->ReceiveMessages(BatchHeaders_, count, 0);
        }
        // A socket that hands each datagram out in a buffer of its own: one, copied.
        THolder<NPakrelSocket::TReceivedDatagram> packet(Socket_->ReceivePacket(&BatchSources_[0], nullptr));
        if (!packet) {
            return -1;
        }
        // Longer than our buffer, it would be cut here: dropped below as one
        // the kernel cut.
        if (packet->Truncated || packet->DataSize > MaxDatagramSize) {
            BatchHeaders_[0].msg_hdr.msg_flags = MSG_TRUNC;
            return 1;
        }
        memcpy(Batch_[0].get() + RecvBufPrefix, packet->Data(), static_cast<size_t>(packet->DataSize));
        BatchHeaders_[0].msg_len = static_cast<unsigned>(packet->DataSize);
        return 1;
    }

    void TUdpHost::RecvCycle() {
        // A step takes so many datagrams and then runs its timers, acks and
        // sends: under a flood the rest waits in the socket (or is dropped
        // there), and the next wait does not sleep.
        ReceiveBacklog_ = false;
        const unsigned most = Socket_->HasDirectReceive() ? MostInBatch : 1;
        for (int taken = 0;;) {
            if (taken >= Budget_.ReceivesPerStep()) {
                ReceiveBacklog_ = true;
                return;
            }
            const unsigned want = std::min(most, static_cast<unsigned>(Budget_.ReceivesPerStep() - taken));
            const int got = ReceiveBatch(want);
            if (got <= 0) {
                return;
            }
            for (int i = 0; i < got; ++i) {
                // A datagram cut to the buffer is not the one sent (its first
                // bytes may well be a valid packet): dropped, and counted
                // among what the step took like any other.
                const mmsghdr& header = BatchHeaders_[i];
                if ((header.msg_hdr.msg_flags & MSG_TRUNC) || header.msg_len > static_cast<unsigned>(MaxDatagramSize) ||
                    header.msg_len < 4) {
                    continue;
                }
                std::swap(RecvBuf_, Batch_[i]);
                OnDatagram(static_cast<int>(header.msg_len), BatchSources_[i]);
                std::swap(RecvBuf_, Batch_[i]);
            }
            taken += got;
            if (static_cast<unsigned>(got) < want) {
                return;  // the socket had no more
            }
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
                OnProbe(d, source, from, now);
                break;
            case ProbeReply:
                OnProbeReply(d, size, from, now);
                break;
            case Abort:
                OnAbort(d, size, from);
                break;
            case ShmFailed:
                OnShmFailed(d, key, now);
                break;
        }
    }

    bool TUdpHost::Recharge(TIncomingTransfer& transfer, ui64 to) {
        if (!Budget_.RechargeIncoming(transfer.Key.Address, transfer.Charged, to)) {
            return false;
        }
        transfer.Charged = to;
        return true;
    }

    TIntrusivePtr<TSharedMemory> TUdpHost::AttachSegment(const char* d, const TUdpAddress& source) {
        TGUID id;
        memcpy(&id, d + 37, 16);
        const i32 size = ReadLE<i32>(d + 53);
        // Never someone else's segment or one smaller than announced.
        if (!MayAttach(d, source)) {
            return nullptr;
        }
        TIntrusivePtr<TSharedMemory> segment = MakeIntrusive<TSharedMemory>();
        if (!segment->Open(id, size)) {
            return nullptr;
        }
        shmid_ds info;
        if (shmctl(segment->GetHandle(), IPC_STAT, &info) != 0 || info.shm_perm.uid != geteuid() ||
            info.shm_segsz < static_cast<size_t>(size)) {
            return nullptr;
        }
        // Marked for removal at once: it goes when both processes let go, however they end.
        shmctl(segment->GetHandle(), IPC_RMID, nullptr);
        // No page of it is touched before the message is whole: a peer may
        // name a segment it never wrote.
        return segment;
    }

    void TUdpHost::FreeSlot(TIncomingTransfer& transfer, int size, std::map<i32, TSlot>::iterator slot) {
        Recharge(transfer, transfer.Charged - BlockCost(slot->second.Block.get()));
        Pending_.InBytes -= static_cast<ui64>(PacketSizeOf(size));
        transfer.Sizes[size].Slots.erase(slot);
    }

    void TUdpHost::DropUnacknowledgedPast(TIncomingTransfer& transfer, int size, int lastIndex) {
        // Those not acknowledged yet are among the pending ones; any other
        // stays held until the message is whole.
        TAssembly& assembly = transfer.Sizes[size];
        std::erase_if(transfer.PendingAcks, [&](const TPendingAck& pending) {
            if (pending.Class != size || pending.Index <= lastIndex) {
                return false;
            }
            auto slot = assembly.Slots.find(pending.Index);
            if (slot != assembly.Slots.end() && !slot->second.Acknowledged) {
                assembly.FirstHole = std::min(assembly.FirstHole, pending.Index);
                FreeSlot(transfer, size, slot);
            }
            return true;
        });
    }

    void TUdpHost::OnData(char* d, int size, const sockaddr_in6& source, const TTransferKey& key, int type,
                          double now) {
        const ui32 attempt = ReadLE<ui32>(d + 9);
        const i32 index = ReadLE<i32>(d + 13);
        const int sizeClass = SizeClass(type);
        const int packetSize = PacketSizeOf(sizeClass);
        const int dataOffset = DataHeaderSizeOf(index, IsShmPacket(type));
        if (index < 0 || static_cast<ui64>(index) > MaxMessageSize / static_cast<ui64>(packetSize) || size < dataOffset) {
            return;
        }
        auto it = Incoming_.find(key);
        if (const TGUID* done = Budget_.Completed().Find(key)) {
            // A copy of a delivered message is answered, never taken again.
            // Another message under the key (its id used again) assembles
            // apart, and the key stays until that one is delivered: a forged
            // packet 0 cannot make the host forget what it delivered.
            const bool another = index == 0 ? memcmp(d + 17, done, 16) != 0 : it != Incoming_.end();
            if (!another) {
                ReplyComplete(key.Id, *done, index, source);
                return;
            }
        }
        const int length = size - dataOffset;
        if (length > packetSize) {
            return;
        }
        if (it != Incoming_.end() && it->second->CC->IsDead()) {
            // Its peer was found dead: what came before is gone, this starts anew.
            EndIncoming(it);
            it = Incoming_.end();
        }

        // Everything that refuses the packet comes before anything changes,
        // but a sender's change of packet size.
        TIncomingTransfer* transfer = it != Incoming_.end() ? it->second.get() : nullptr;
        if (transfer) {
            transfer->CC->MarkHeard();
            if (attempt != transfer->Attempt) {
                if (attempt != transfer->Attempt + 1 || !transfer->Sizes[sizeClass].Slots.empty()) {
                    ReplyRestart(key.Id, transfer->Attempt, transfer->Source);
                    return;
                }
                // Its sender changed its packet size (a fall-back to
                // standard packets, or a raise just after it started): it
                // starts over in the new size under the next attempt, and
                // what it sent before is not owed any more (held twice, a
                // message would take twice its room).
                NewAttempt(*transfer, attempt);
            }
        }
        TAssembly* assembly = transfer ? &transfer->Sizes[sizeClass] : nullptr;
        const bool shmFirst = index == 0 && IsShmPacket(type);
        // A segment packet 0 that cannot be read is answered ShmFailed, so
        // that its sender fails at once, unless a segment of this size is
        // held already: the packet is then someone else's.
        const bool segmentHeld = assembly && assembly->Segment;
        if (shmFirst && !MayAttach(d, key.Address)) {
            if (!segmentHeld) {
                ReplyShmFailed(key.Id, transfer ? transfer->Attempt : attempt, transfer ? transfer->Source : source);
            }
            return;
        }
        // Nothing past the message's end: the short last packet closes it.
        if (assembly && assembly->LastSeen && index > assembly->LastIndex) {
            return;
        }
        // A whole jumbo packet stays in the buffer it was received in; any
        // other is copied into a block of its own size, so that a short
        // datagram never holds a whole buffer.
        const bool keepBuffer = length == JumboPacketSize;
        const ui64 cost = NCost::HeldPacket(keepBuffer, static_cast<ui64>(length));
        auto slot = assembly ? assembly->Slots.find(index) : std::map<i32, TSlot>::iterator{};
        const bool replaces = assembly && slot != assembly->Slots.end();
        const ui64 before = transfer ? transfer->Charged : 0;
        const ui64 after = (transfer ? before : NCost::IncomingTransfer) - (replaces ? BlockCost(slot->second.Block.get()) : 0) + cost;
        if (!transfer && !Budget_.MayStartIncoming(key.Address)) {
            return;
        }
        if (!Budget_.MayRechargeIncoming(key.Address, before, after)) {
            return;
        }
        TIntrusivePtr<TSharedMemory> segment;
        if (shmFirst) {
            if (segmentHeld && NamesSegment(d, *assembly->Segment)) {
                segment = assembly->Segment;  // attached once: it cannot be again
            } else if (!(segment = AttachSegment(d, key.Address))) {
                if (!segmentHeld) {
                    ReplyShmFailed(key.Id, transfer ? transfer->Attempt : attempt, transfer ? transfer->Source : source);
                }
                return;
            }
        }

        if (!transfer) {
            auto fresh = MakeHolder<TIncomingTransfer>();
            fresh->Key = key;
            fresh->Source = source;
            fresh->Attempt = attempt;
            fresh->Serial = ++IncomingSerials_;
            fresh->CC = GetPeer(key.Address).CC;
            fresh->CC->AddTransfer(1);
            fresh->CC->MarkHeard();
            fresh->Clock.Start(Budget_.ReceivingStall());
            fresh->Clock.Run(now, true);
            fresh->Due = fresh->Clock.Expiry();
            Pending_.InTransfers += 1;
            IncomingTimers_.Insert(fresh.get());
            it = Incoming_.insert(std::make_pair(key, std::move(fresh))).first;
            transfer = it->second.get();
            assembly = &transfer->Sizes[sizeClass];
        }
        Recharge(*transfer, after);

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

        if (index == 0) {
            // What the message is checked against comes with the packet 0 held.
            memcpy(&assembly->MessageId, d + 17, 16);
            assembly->Checksum = ReadLE<ui32>(d + 33);
            assembly->Segment = std::move(segment);
        }
        if (replaces) {
            slot->second.Block = std::move(block);
        } else {
            slot = assembly->Slots.try_emplace(index, TSlot{std::move(block), false}).first;
            Pending_.InBytes += static_cast<ui64>(packetSize);
            const ui64 held = transfer->Held();
            if (held > transfer->MostHeld) {
                transfer->Clock.Progress(now, held - transfer->MostHeld, Budget_.ReceivingStall());
                transfer->MostHeld = held;
            }
            for (; slot != assembly->Slots.end() && slot->first == assembly->FirstHole; ++slot) {
                assembly->FirstHole += 1;
            }
        }
        if (length != packetSize) {
            if (!assembly->LastSeen || index < assembly->LastIndex) {
                assembly->LastSeen = true;
                assembly->LastIndex = index;
                DropUnacknowledgedPast(*transfer, sizeClass, index);
            }
        } else if (assembly->LastSeen && index == assembly->LastIndex) {
            // A whole packet where the short last one was: that one was not the last.
            assembly->LastSeen = false;
        }
        if (assembly->LastSeen && assembly->FirstHole > assembly->LastIndex &&
            CompleteIncoming(it, sizeClass, index, now)) {
            return;
        }
        if (static_cast<TIntrusiveListItem<TIncomingTransfer, TAckListTag>&>(*transfer).Empty()) {
            PendingAcks_.PushBack(transfer);
        }
        transfer->PendingAcks.push_back(TPendingAck{index, static_cast<ui8>(sizeClass)});
    }

    bool TUdpHost::CompleteIncoming(TIncomingMap::iterator it, int size, int lastIndex, double now) {
        const TTransferKey key = it->first;
        TIncomingTransfer& transfer = *it->second;
        TAssembly& assembly = transfer.Sizes[size];
        // Every index up to the last is held: the message is whole.
        const auto end = assembly.Slots.upper_bound(assembly.LastIndex);
        TDatagramChecksum sum;
        for (auto slot = assembly.Slots.begin(); slot != end; ++slot) {
            TBlockHeader header;
            memcpy(&header, slot->second.Block.get(), sizeof(header));
            sum.AddFolded(header.PartialSum, static_cast<size_t>(header.DataSize));
        }
        if (sum.Value() != assembly.Checksum) {
            NewAttempt(transfer, transfer.Attempt + 1);
            ReplyRestart(key.Id, transfer.Attempt, transfer.Source);
            return true;
        }
        if (!Budget_.Completed().MayAdd(key, now)) {
            // No room to remember it yet: delivered once there is, on a later copy.
            return false;
        }
        auto request = MakeHolder<TUdpRequest>();
        request->Address = key.Address;
        request->Guid = assembly.MessageId;
        request->Data = MakeHolder<TDataPacket>();
        ui64 moved = 0;
        for (auto slot = assembly.Slots.begin(); slot != end;) {
            std::unique_ptr<char[]> block = std::move(slot->second.Block);
            TBlockHeader header;
            memcpy(&header, block.get(), sizeof(header));
            moved += BlockCost(block.get());
            const char* data = block.get() + RecvBufPrefix + header.DataOffset;
            request->Data->AppendOwned(std::move(block), data, static_cast<size_t>(header.DataSize));
            Pending_.InBytes -= static_cast<ui64>(PacketSizeOf(size));
            slot = assembly.Slots.erase(slot);
        }
        // The slots' bytes now belong to the request; the rest stays charged
        // until the transfer ends, just below.
        Recharge(transfer, transfer.Charged - moved);
        if (assembly.Segment) {
            request->Data->SetSharedMemory(assembly.Segment);
            // Now that the data is there to be read: the sender's pages
            // mapped in one call rather than a fault per page (no effect
            // where the kernel lacks it).
            madvise(assembly.Segment->GetPtr(), static_cast<size_t>(assembly.Segment->GetSize()), MADV_POPULATE_READ);
        }
        Requests_.push_back(std::move(request));
        Budget_.Completed().Add(key, assembly.MessageId, now);
        ReplyComplete(key.Id, assembly.MessageId, lastIndex, transfer.Source);
        EndIncoming(it);
        return true;
    }

    void TUdpHost::NewAttempt(TIncomingTransfer& transfer, ui32 attempt) {
        transfer.Attempt = attempt;
        for (int size = 0; size < 2; ++size) {
            TAssembly& each = transfer.Sizes[size];
            while (!each.Slots.empty()) {
                FreeSlot(transfer, size, each.Slots.begin());
            }
            each.FirstHole = 0;
            each.LastSeen = false;
        }
        transfer.PendingAcks.clear();
        static_cast<TIntrusiveListItem<TIncomingTransfer, TAckListTag>&>(transfer).Unlink();
    }

    void TUdpHost::EndIncoming(TIncomingMap::iterator it) {
        TIncomingTransfer& transfer = *it->second;
        Pending_.InTransfers -= 1;
        for (int size = 0; size < 2; ++size) {
            Pending_.InBytes -= transfer.Sizes[size].Slots.size() * static_cast<ui64>(PacketSizeOf(size));
        }
        Recharge(transfer, 0);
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
        ui64 progress = 0;
        const int count = (size - AckHeaderSize) / 8;
        for (int j = 0; j < count; ++j) {
            const i32 x = ReadLE<i32>(d + AckHeaderSize + 8 * j);
            const ui32 mask = ReadLE<ui32>(d + AckHeaderSize + 8 * j + 4);
            if (x >= 0 && x < transfer.PacketCount) {
                progress += AckPacket(transfer, x, j == count - 1, now);
            }
            for (int k = 0; k < 32; ++k) {
                const i64 y = static_cast<i64>(x) - 1 - k;
                if ((mask >> k & 1) && y >= 0 && y < transfer.PacketCount) {
                    progress += AckPacket(transfer, static_cast<int>(y), false, now);
                }
            }
        }
        Progress(transfer, progress, now);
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
            transfer.Tracker.Restart(*transfer.CC);
            Update(transfer, now);
            return;
        }
        const i32 index = ReadLE<i32>(d + 25);
        if (index >= 0 && index < transfer.PacketCount) {
            transfer.Tracker.Ack(index, true, now, *transfer.CC);
        }
        // The whole message got through.
        if (transfer.HasLarge()) {
            transfer.CC->PacketSize.LargeAcked();
        } else {
            transfer.CC->PacketSize.Alive();
        }
        for (const auto& flight : transfer.Tracker.InFlight) {
            transfer.Tracker.Acked[static_cast<size_t>(flight.first)] |= TInFlightTracker::AckedNow;
            transfer.CC->OnPacketAcked();
        }
        transfer.Tracker.InFlight.clear();
        // Its peer made progress: the transfers queued behind it have time.
        transfer.Peer->Progress(now, 1, Budget_.StallLimit(transfer.CC->GetTimeout()));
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
            // Everything goes again, at the cost of its send budget and with
            // no packet new to its deadline.
            transfer.Attempt = attempt;
            transfer.AllAckedRounds = 0;
            transfer.ShmRefused = transfer.ShmAskedAgain = false;
            transfer.Tracker.Restart(*transfer.CC);
            Update(transfer, now);
        }
    }

    void TUdpHost::OnProbe(const char* d, const sockaddr_in6& source, const TUdpAddress& from, double now) {
        // Anyone may send Probes under any address: past the bound they cost
        // what junk costs.
        if (!Budget_.AnswerProbe(from, now)) {
            return;
        }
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

    void TUdpHost::OnProbeReply(const char* d, int size, const TUdpAddress& source, double now) {
        // Only peers we keep a record of were probed, and a reply counts only
        // as the answer to our last Probe to the peer, soon after it: one
        // that answers none (or comes from anyone else) changes nothing.
        TPeerRecord* found = FindPeer(source);
        const int before = found ? found->CC->PacketSize.Get() : 0;
        if (!found || !found->CC->PacketSize.ProbeAnswered(now)) {
            return;
        }
        TPeerRecord& record = GetPeer(source);
        if (record.CC->PacketSize.Get() != 0) {
            record.CC->MTUDiscovery = nullptr;
        }
        auto sending = SendingPeers_.find(source);
        if (sending != SendingPeers_.end()) {
            if (before == StandardPacketSize && record.CC->PacketSize.Get() == JumboPacketSize) {
                Raise(*sending->second, now);
            }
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

    void TUdpHost::OnShmFailed(const char* d, const TTransferKey& key, double now) {
        auto it = Outgoing_.find(key);
        if (it == Outgoing_.end() || !it->second->Data->GetSharedMemory() ||
            ReadLE<ui32>(d + 9) != it->second->Attempt) {
            return;
        }
        TOutgoingTransfer& transfer = *it->second;
        transfer.CC->MarkHeard();
        // Anyone can make a receiver answer ShmFailed, with a packet 0 of its
        // own under the transfer's id. The receiver has the segment when it
        // acked packet 0; else packet 0 goes again, and only a receiver that
        // refuses that one too ends the transfer.
        if (transfer.PacketCount != 0 && (transfer.Tracker.Acked[0] & TInFlightTracker::AckedNow)) {
            return;
        }
        if (transfer.ShmRefused && transfer.ShmAskedAgain) {
            FailOutgoing(transfer);
            return;
        }
        transfer.ShmRefused = true;
        if (transfer.PacketCount != 0 && !transfer.Tracker.InFlight.contains(0)) {
            transfer.Tracker.Resend(0);
            Update(transfer, now);
        }
    }

    void TUdpHost::SendAck(TIncomingTransfer& transfer) {
        TVector<TPendingAck>& pending = transfer.PendingAcks;
        std::sort(pending.begin(), pending.end(), [](const TPendingAck& a, const TPendingAck& b) {
            return a.Class != b.Class ? a.Class < b.Class : a.Index < b.Index;
        });
        // As many entries as a packet of the smaller size named holds.
        const int packetSize = PacketSizeOf(pending.empty() ? 0 : pending.back().Class);
        const int most = (packetSize - AckHeaderSize) / 8;
        WriteLE<i32>(Build_ + 4, transfer.Key.Id);
        Build_[8] = Ack;
        WriteLE<ui32>(Build_ + 9, transfer.Attempt);
        int entries = 0;
        int last = 0;
        for (size_t j = 0; j < pending.size() && entries < most; ++j) {
            const int size = pending[j].Class;
            const int x = pending[j].Index;
            if (j == 0 || pending[j - 1].Class != size) {
                last = 0;
            }
            const bool final = j + 1 == pending.size() || pending[j + 1].Class != size;
            if (!final && x <= last + 30) {
                continue;
            }
            // Bit k: packet x - 1 - k is held, for the 32 packets below x.
            // Whatever this Ack names is held until the message is whole.
            std::map<i32, TSlot>& slots = transfer.Sizes[size].Slots;
            auto at = slots.lower_bound(x);
            if (at != slots.end() && at->first == x) {
                at->second.Acknowledged = true;
            }
            ui32 mask = 0;
            for (auto below = at; below != slots.begin();) {
                --below;
                const int k = x - 1 - below->first;
                if (k >= std::min(x, 32)) {
                    break;
                }
                mask |= 1u << k;
                below->second.Acknowledged = true;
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
        // Those whose deadline may be up: their timers stay where they were
        // set, and look again when progress moved the deadline since.
        while (TIncomingTransfer* transfer = IncomingTimers_.First()) {
            if (transfer->Due > now) {
                break;
            }
            IncomingTimers_.Erase(transfer);
            if (transfer->CC->IsDead() || transfer->Clock.Expired(now)) {
                EndIncoming(Incoming_.find(transfer->Key));
                continue;
            }
            transfer->Due = transfer->Clock.Expiry();
            IncomingTimers_.Insert(transfer);
        }
        while (TIncomingTransfer* transfer = PendingAcks_.PopFront()) {
            if (!transfer->PendingAcks.empty()) {
                SendAck(*transfer);
            }
        }
    }

    bool TUdpHost::HeldPackets(const TTransferKey& key, NPrivate::THeldPackets* held) const {
        auto it = Incoming_.find(key);
        if (it == Incoming_.end()) {
            return false;
        }
        held->Attempt = it->second->Attempt;
        held->Serial = it->second->Serial;
        held->MostHeld = it->second->MostHeld;
        held->Indices.clear();
        for (const TAssembly& assembly : it->second->Sizes) {
            for (const auto& slot : assembly.Slots) {
                held->Indices.push_back(slot.first);
            }
        }
        return true;
    }

    ui64 TUdpHost::PeerProgress(const TUdpAddress& to) const {
        auto it = SendingPeers_.find(to);
        return it == SendingPeers_.end() ? 0 : it->second->Progressed;
    }

    ui64 NPrivate::PeerProgress(IUdpHost& host, const TUdpAddress& to) {
        const TUdpHost* udp = dynamic_cast<const TUdpHost*>(&host);
        return udp ? udp->PeerProgress(to) : 0;
    }

    bool NPrivate::HeldPackets(IUdpHost& host, const TUdpAddress& source, int id, THeldPackets* held) {
        const TUdpHost* udp = dynamic_cast<const TUdpHost*>(&host);
        return udp && udp->HeldPackets(TTransferKey{source, id}, held);
    }
}  // namespace NPakrel

