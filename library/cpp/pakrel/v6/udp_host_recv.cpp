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

        // What the segment that a first packet names counts against the
        // bounds: the bytes that would be read of it (0 for a size that
        // cannot be attached).
        ui64 NamedSegmentBytes(const char* d) noexcept {
            const i32 size = ReadLE<i32>(d + 53);
            return size > 0 && static_cast<ui64>(size) <= MaxMessageSize ? static_cast<ui64>(size) : 0;
        }

        TSourceHost HostOf(const TUdpAddress& a) noexcept {
            return TSourceHost{a.Prefix, a.InterfaceId};
        }
    }  // namespace

    void TUdpHost::Reply(const sockaddr_in6& to, int size) {
        SendDatagram(*Socket_, Build_, size, to, false);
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
        const float t = SinceLastStep();
        const TUdpAddress from = FromSockAddr(reinterpret_cast<const sockaddr*>(&source));
        const TTransferKey key{from, ReadLE<i32>(d + 4)};
        switch (type) {
            case DataJumbo:
            case DataStandard:
            case ShmDataJumbo:
            case ShmDataStandard:
                OnData(d, size, source, key, type);
                break;
            case Ack:
                OnAck(d, size, key, t);
                break;
            case Complete:
                OnComplete(d, key, t);
                break;
            case Restart:
                OnRestart(d, key);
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

    bool TUdpHost::CanCharge(const TUdpAddress& source, ui64 bytes) const {
        auto it = ChargedBySource_.find(HostOf(source));
        const ui64 bySource = it == ChargedBySource_.end() ? 0 : it->second;
        return bySource + bytes <= Bounds_.PerSource && ChargedTotal_ + bytes <= Bounds_.Total;
    }

    bool TUdpHost::Recharge(const TUdpAddress& source, TIncomingTransfer& transfer, ui64 from, ui64 to) {
        if (to > from && !CanCharge(source, to - from)) {
            return false;
        }
        auto it = ChargedBySource_.try_emplace(HostOf(source)).first;
        it->second = it->second - from + to;
        if (it->second == 0) {
            ChargedBySource_.erase(it);
        }
        ChargedTotal_ = ChargedTotal_ - from + to;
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
        // Only a process of this machine may hand us a segment, never an empty
        // id, a size past the largest message, someone else's segment or one
        // smaller than announced.
        if (!IsLocalAddress(source) || id.IsEmpty() || size < 0 || static_cast<ui64>(size) > MaxMessageSize) {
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

    void TUdpHost::OnData(char* d, int size, const sockaddr_in6& source, const TTransferKey& key, int type) {
        const ui32 attempt = ReadLE<ui32>(d + 9);
        const i32 index = ReadLE<i32>(d + 13);
        const int packetSize = type == DataJumbo || type == ShmDataJumbo ? JumboPacketSize : StandardPacketSize;
        const int dataOffset = index != 0 ? DataHeaderSize : IsShmPacket(type) ? FirstShmDataHeaderSize : FirstDataHeaderSize;
        if (index < 0 || static_cast<ui64>(index) > MaxMessageSize / static_cast<ui64>(packetSize) || size < dataOffset) {
            return;
        }

        auto done = Completed_.find(key);
        if (done != Completed_.end()) {
            TGUID id;
            if (index == 0) {
                memcpy(&id, d + 17, 16);
            }
            if (index == 0 && id != done->second) {
                Completed_.erase(done);
            } else {
                WriteLE<i32>(Build_ + 4, key.Id);
                Build_[8] = Complete;
                memcpy(Build_ + 9, &done->second, 16);
                WriteLE<i32>(Build_ + 25, index);
                Reply(source, CompleteSize);
                return;
            }
        }

        // A segment counts from the packet that names it, as the packets do.
        const ui64 segmentBytes = index == 0 && IsShmPacket(type) ? NamedSegmentBytes(d) : 0;
        auto it = Incoming_.find(key);
        if (it == Incoming_.end()) {
            // A new transfer starts only when its first packet fits the bounds.
            if (!CanCharge(key.Address, TransferOverhead + MaxPacketCost + segmentBytes)) {
                return;
            }
            auto fresh = MakeHolder<TIncomingTransfer>();
            Recharge(key.Address, *fresh, 0, TransferOverhead);
            fresh->Source = source;
            fresh->Attempt = attempt;
            fresh->CC = GetPeer(key.Address).CC;
            fresh->CC->AddTransfer(1);
            Pending_.InTransfers += 1;
            it = Incoming_.insert(std::make_pair(key, std::move(fresh))).first;
        }
        TIncomingTransfer& transfer = *it->second;
        transfer.CC->MarkHeard();
        transfer.Idle = 0;

        if (index == 0) {
            memcpy(&transfer.MessageId, d + 17, 16);
            transfer.Checksum = ReadLE<ui32>(d + 33);
            if (IsShmPacket(type) && !transfer.Segment) {
                // A segment that does not fit is refused as a packet that does not fit.
                if (!CanCharge(key.Address, segmentBytes)) {
                    return;
                }
                if (!AttachSegment(transfer, d, key.Address)) {
                    WriteLE<i32>(Build_ + 4, key.Id);
                    Build_[8] = ShmFailed;
                    WriteLE<ui32>(Build_ + 9, transfer.Attempt);
                    Reply(transfer.Source, ShmFailedSize);
                    return;
                }
                Recharge(key.Address, transfer, 0, segmentBytes);
            }
        }
        if (attempt != transfer.Attempt) {
            WriteLE<i32>(Build_ + 4, key.Id);
            Build_[8] = Restart;
            WriteLE<ui32>(Build_ + 9, transfer.Attempt);
            Reply(transfer.Source, RestartSize);
            return;
        }
        if (transfer.PacketSize == 0) {
            transfer.PacketSize = packetSize;
        }
        const int length = size - dataOffset;
        if (length > transfer.PacketSize) {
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
            transfer.SlotCount = std::max(transfer.SlotCount, index + 1);
        }
        Pending_.InBytes += static_cast<ui64>(transfer.PacketSize);
        if (length != transfer.PacketSize) {
            transfer.LastPacketSize = length;
            transfer.LastSeen = true;
        }
        if (transfer.LastSeen && transfer.Blocks.size() == static_cast<size_t>(transfer.SlotCount)) {
            CompleteIncoming(it, index);
        } else {
            transfer.PendingAcks.push_back(index);
        }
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
        for (i32 index = 0; index < transfer.SlotCount; ++index) {
            std::unique_ptr<char[]>& block = transfer.Blocks.at(index);  // all held: the message is whole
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
        // The slots' bytes now belong to the request; the record and the
        // segment, which stays with the transfer, stay charged.
        Recharge(key.Address, transfer, transfer.ChargedBytes, transfer.ChargedBytes - blockBytes);
        transfer.Blocks.clear();
        transfer.SlotCount = 0;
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
            if (Completed_.find(key) == Completed_.end()) {
                Completed_[key] = transfer.MessageId;
                CurrentGeneration_.push_back(key);
            }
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
        const TUdpAddress source = it->first.Address;
        Incoming_.erase(it);
        ForgetUnservedPeer(source);
    }

    void TUdpHost::OnAck(const char* d, int size, const TTransferKey& key, float t) {
        auto it = Outgoing_.find(key);
        if (it == Outgoing_.end() || it->second->PacketCount == 0) {
            return;
        }
        TOutgoingTransfer& transfer = *it->second;
        transfer.CC->MarkHeard();
        if (ReadLE<ui32>(d + 9) != transfer.Attempt) {
            return;
        }
        const int count = (size - AckHeaderSize) / 8;
        for (int j = 0; j < count; ++j) {
            const i32 x = ReadLE<i32>(d + AckHeaderSize + 8 * j);
            const ui32 mask = ReadLE<ui32>(d + AckHeaderSize + 8 * j + 4);
            if (x >= 0 && x < transfer.PacketCount) {
                transfer.Tracker.Ack(x, j == count - 1, t, *transfer.CC);
            }
            for (int k = 0; k < 32; ++k) {
                const i64 y = static_cast<i64>(x) - 1 - k;
                if ((mask >> k & 1) && y >= 0 && y < transfer.PacketCount) {
                    transfer.Tracker.Ack(static_cast<int>(y), false, t, *transfer.CC);
                }
            }
        }
    }

    void TUdpHost::OnComplete(const char* d, const TTransferKey& key, float t) {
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
            return;
        }
        const i32 index = ReadLE<i32>(d + 25);
        if (index >= 0 && index < transfer.PacketCount) {
            transfer.Tracker.Ack(index, true, t, *transfer.CC);
        }
        for (const auto& flight : transfer.Tracker.InFlight) {
            transfer.Tracker.Acked[static_cast<size_t>(flight.first)] = 1;
            transfer.CC->OnPacketAcked();
        }
        transfer.Tracker.InFlight.clear();
        SendResults_.push_back(TSendResult{key.Id, true});
        EndOutgoing(it);
    }

    void TUdpHost::OnRestart(const char* d, const TTransferKey& key) {
        auto it = Outgoing_.find(key);
        if (it == Outgoing_.end() || it->second->OnIB) {
            return;
        }
        TOutgoingTransfer& transfer = *it->second;
        transfer.CC->MarkHeard();
        const ui32 attempt = ReadLE<ui32>(d + 9);
        if (attempt != transfer.Attempt) {
            transfer.Attempt = attempt;
            transfer.Tracker.Restart(*transfer.CC);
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
        FailOutgoing(it);
    }

    void TUdpHost::SendAck(const TTransferKey& key, TIncomingTransfer& transfer) {
        const int most = (transfer.PacketSize - AckHeaderSize) / 8;
        TVector<int>& pending = transfer.PendingAcks;
        std::sort(pending.begin(), pending.end());
        WriteLE<i32>(Build_ + 4, key.Id);
        Build_[8] = Ack;
        WriteLE<ui32>(Build_ + 9, transfer.Attempt);
        int entries = 0;
        int last = 0;
        for (size_t j = 0; j < pending.size() && entries < most; ++j) {
            const int x = pending[j];
            if (j + 1 != pending.size() && x <= last + 30) {
                continue;
            }
            ui32 mask = 0;
            for (int k = 0; k < std::min(x, 32); ++k) {
                if (transfer.Blocks.contains(x - 1 - k)) {
                    mask |= 1u << k;
                }
            }
            WriteLE<i32>(Build_ + AckHeaderSize + 8 * entries, x);
            WriteLE<ui32>(Build_ + AckHeaderSize + 8 * entries + 4, mask);
            ++entries;
            last = x;
        }
        pending.clear();
        Reply(transfer.Source, AckHeaderSize + 8 * entries);
    }

    void TUdpHost::IncomingDuties(float dt, bool peerRemoved) {
        for (auto it = Incoming_.begin(); it != Incoming_.end();) {
            auto current = it++;
            TIncomingTransfer& transfer = *current->second;
            transfer.Idle += dt;
            if (transfer.Idle > 180.0f) {
                EndIncoming(current);
            } else if (peerRemoved && transfer.CC->IsDead()) {
                EndIncoming(current);
            } else if (!transfer.PendingAcks.empty()) {
                SendAck(current->first, transfer);
            }
        }
    }
}  // namespace NPakrel
