#pragma once

// The state of a UDP host, shared by its sending side (udp_host.cpp) and its
// receiving side (udp_host_recv.cpp).

#include <atomic>
#include <deque>
#include <memory>

#include "library/cpp/pakrel/v6/datagram.h"
#include "library/cpp/pakrel/v6/udp_host.h"
#include "util/generic/hash.h"
#include "util/generic/vector.h"

namespace NPakrel {
    struct TTransferKey {
        TUdpAddress Address;
        int Id = 0;

        friend bool operator==(const TTransferKey&, const TTransferKey&) noexcept = default;
    };
}  // namespace NPakrel

template <>
struct THash<NPakrel::TTransferKey> {
    size_t operator()(const NPakrel::TTransferKey& k) const noexcept {
        return static_cast<size_t>(
            static_cast<i64>(static_cast<i32>(static_cast<ui32>(NPakrel::UdpAddressHash(k.Address)) + static_cast<ui32>(k.Id))));
    }
};

namespace NPakrel {
    // The source address without its port: what the incoming memory bound counts by.
    struct TSourceHost {
        ui64 Prefix = 0;
        ui64 InterfaceId = 0;
        friend bool operator==(const TSourceHost&, const TSourceHost&) noexcept = default;
    };
}  // namespace NPakrel

template <>
struct THash<NPakrel::TSourceHost> {
    size_t operator()(const NPakrel::TSourceHost& h) const noexcept {
        return static_cast<size_t>(h.Prefix * 0x9e3779b97f4a7c15ull ^ h.InterfaceId);
    }
};

namespace NPakrel {
    struct TPeerRecord {
        TIntrusivePtr<TCongestionControl> CC;
        TIntrusivePtr<IIBPeer> IBPeer;  // null without an InfiniBand connection
        double IdleSeconds = 0;
        // A message was sent to the peer: the record holds what was learned
        // of the path, and is kept while idle. A record of a peer that only
        // sent goes with its last transfer.
        bool Served = false;
        ui64 IdleStamp = 0;  // its place in the idle order
    };

    struct TInFlightTracker {
        int NextIndex = 0;
        THashMap<int, float> InFlight;
        THashMap<int, float> Lost;
        TVector<int> ResendStack;
        TVector<ui8> Acked;

        void Ack(int index, bool measure, float ageNow, TCongestionControl& cc);
        void Restart(TCongestionControl& cc);
    };

    struct TOutgoingTransfer {
        TTransferKey Key;
        sockaddr_in6 Destination = {};
        THolder<TDataPacket> Data;
        int PacketSize = 0;
        int LastPacketSize = 0;
        int PacketCount = 0;
        TInFlightTracker Tracker;
        TIntrusivePtr<TCongestionControl> CC;
        float NextTimeout = 1000.0f;
        ui32 Attempt = 0;
        TGUID MessageId;
        ui32 Checksum = 0;
        int Priority = 0;
        // Handed to InfiniBand: on no send list, and datagrams about it are
        // ignored until its InfiniBand result comes.
        bool OnIB = false;
    };

    // A received packet: a 12-byte header {i32 data offset from the end of the
    // header; i32 data size; u32 folded word sum of the data}, then the bytes.
    struct TBlockHeader {
        i32 DataOffset;
        i32 DataSize;
        ui32 PartialSum;
    };
    static_assert(sizeof(TBlockHeader) == RecvBufPrefix);

    struct TIncomingTransfer {
        sockaddr_in6 Source = {};
        // The packets held, by index: only what arrived takes room, whatever
        // index a datagram names.
        THashMap<i32, std::unique_ptr<char[]>> Blocks;
        // One past the highest index held: the message is whole once every
        // index below it is held and the short last packet is among them.
        i32 SlotCount = 0;
        int PacketSize = 0;
        int LastPacketSize = 0;
        bool LastSeen = false;
        TVector<int> PendingAcks;
        TIntrusivePtr<TCongestionControl> CC;
        float Idle = 0;
        ui32 Attempt = 0;
        TGUID MessageId;
        ui32 Checksum = 0;
        TIntrusivePtr<TSharedMemory> Segment;
        ui64 ChargedBytes = 0;  // counted against the memory bounds
    };

    class TUdpHost: public IUdpHost {
    public:
        TUdpHost(TIntrusivePtr<NPakrelSocket::ISocket> socket, TStepClock clock, NPrivate::TIncomingBounds bounds,
                 TIntrusivePtr<IIBClientServer> ib);
        ~TUdpHost() override;

        THolder<TUdpRequest> NextRequest() override;
        int Send(const TUdpAddress& to, THolder<TDataPacket> data, ui32 checksum, TGUID* messageId,
                 int priority) override;
        bool GetSendResult(TSendResult* result) override;
        void Step() override;
        void StepInfiniBand() override;
        void Wait(float seconds) override;
        void WakeUp() override;
        void GetPendingStats(TPendingStats* stats) override { *stats = Pending_; }
        TString GetDebugText() override;
        int SendAbortDatagram(const TUdpAddress& to) override;
        TIntrusivePtr<IPeerQueueStats> GetPeerQueueStats(const TUdpAddress& peer) override;

    private:
        using TOutgoingMap = THashMap<TTransferKey, THolder<TOutgoingTransfer>>;
        using TIncomingMap = THashMap<TTransferKey, THolder<TIncomingTransfer>>;

        TPeerRecord& GetPeer(const TUdpAddress& address);
        // The record of the address, active or idle, or null.
        TPeerRecord* FindPeer(const TUdpAddress& address);
        // Keeps a record without transfers, the oldest idle one going when
        // more than the bound are kept.
        void MakeIdle(const TUdpAddress& address, const TPeerRecord& record);
        // Drops the record of a source that was never served once its last transfer ended.
        void ForgetUnservedPeer(const TUdpAddress& address);
        float SinceLastStep() const;
        void WaitWithInfiniBand(float seconds);
        void StepOutgoing(TVector<TTransferKey>& list, float dt, bool peerRemoved);
        void EndOutgoing(TOutgoingMap::iterator it);
        // The client-server's next result: a success ends its transfer, a
        // failure puts it back on its send list (false).
        bool GetIBSendResult(TSendResult* result);
        void FailOutgoing(TOutgoingMap::iterator it);

        // Receiving side.
        void RecvCycle();
        void OnDatagram(int size, const sockaddr_in6& source);
        void OnData(char* datagram, int size, const sockaddr_in6& source, const TTransferKey& key, int type);
        void OnAck(const char* datagram, int size, const TTransferKey& key, float t);
        void OnComplete(const char* datagram, const TTransferKey& key, float t);
        void OnRestart(const char* datagram, const TTransferKey& key);
        void OnProbe(const char* datagram, const sockaddr_in6& source);
        void OnProbeReply(const char* datagram, int size, const TUdpAddress& source);
        void OnAbort(const char* datagram, int size, const TUdpAddress& source);
        void OnShmFailed(const char* datagram, const TTransferKey& key);
        bool AttachSegment(TIncomingTransfer& transfer, const char* datagram, const TUdpAddress& source);
        void CompleteIncoming(TIncomingMap::iterator it, int lastIndex);
        void EndIncoming(TIncomingMap::iterator it);
        void IncomingDuties(float dt, bool peerRemoved);
        void SendAck(const TTransferKey& key, TIncomingTransfer& transfer);
        void Reply(const sockaddr_in6& to, int size);
        bool CanCharge(const TUdpAddress& source, ui64 bytes) const;
        // Moves the transfer's charge from `from` to `to` bytes more; false
        // (and nothing changed) when the growth does not fit the bounds.
        bool Recharge(const TUdpAddress& source, TIncomingTransfer& transfer, ui64 from, ui64 to);
        void Uncharge(const TUdpAddress& source, TIncomingTransfer& transfer);

        TIntrusivePtr<NPakrelSocket::ISocket> Socket_;
        ui32 OwnPortTerm_ = 0;
        ui8 TrafficClass_ = 0;
        TIncomingMap Incoming_;
        THashMap<TTransferKey, TGUID> Completed_;
        TOutgoingMap Outgoing_;
        THashMap<TUdpAddress, TPeerRecord> ActivePeers_;
        THashMap<TUdpAddress, TPeerRecord> IdlePeers_;
        // Idle records from the oldest, by stamp; entries whose record left
        // the idle map or came back under a new stamp are skipped.
        std::deque<std::pair<TUdpAddress, ui64>> IdleOrder_;
        ui64 IdleStamps_ = 0;
        TVector<THolder<TUdpRequest>> Requests_;
        size_t RequestsHead_ = 0;
        TStepClock Clock_;
        double LastStepTime_ = 0;
        TVector<TSendResult> SendResults_;
        size_t SendResultsHead_ = 0;
        TVector<TTransferKey> SendLists_[3];
        std::atomic<i64> Waiters_{0};
        float MaxWait_ = 1.0f;
        std::atomic<float> WaitBudget_{1.0f};
        bool SendPending_ = false;  // a transfer was queued after the last step sent
        float IBIdle_ = 0;
        TVector<TTransferKey> CurrentGeneration_;
        TVector<TTransferKey> OldGeneration_;
        float GenerationTime_ = 0;
        float PeerSweepTime_ = 0;
        TPendingStats Pending_;
        THashMap<TUdpAddress, TIntrusivePtr<TPeerQueueStats>> PeerStats_;
        TIntrusivePtr<IIBClientServer> IB_;
        THashMap<i64, TTransferKey> IBHandles_;
        THashMap<TSourceHost, ui64> ChargedBySource_;
        ui64 ChargedTotal_ = 0;
        NPrivate::TIncomingBounds Bounds_;
        char Build_[MaxDatagramSize];
        std::unique_ptr<char[]> RecvBuf_;
    };
}  // namespace NPakrel
