#pragma once

// The state of a UDP host, shared by its sending side (udp_host.cpp) and its
// receiving side (udp_host_recv.cpp).
//
// Nothing a step does walks everything the host holds: transfers and peers
// that wait for a time are kept in trees ordered by when they are next due,
// and a step visits only those that are due or that a datagram touched.

#include <atomic>
#include <deque>
#include <map>
#include <memory>

#include "library/cpp/pakrel/v6/datagram.h"
#include "library/cpp/pakrel/v6/udp_host.h"
#include "util/generic/hash.h"
#include "util/generic/hash_set.h"
#include "util/generic/intrlist.h"
#include "util/generic/rbtree.h"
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
    // The address without its port: what the memory bounds count by.
    struct TSourceHost {
        ui64 Prefix = 0;
        ui64 InterfaceId = 0;
        friend bool operator==(const TSourceHost&, const TSourceHost&) noexcept = default;
    };

    inline TSourceHost HostOf(const TUdpAddress& a) noexcept {
        return TSourceHost{a.Prefix, a.InterfaceId};
    }
}  // namespace NPakrel

template <>
struct THash<NPakrel::TSourceHost> {
    size_t operator()(const NPakrel::TSourceHost& h) const noexcept {
        return static_cast<size_t>(h.Prefix * 0x9e3779b97f4a7c15ull ^ h.InterfaceId);
    }
};

namespace NPakrel {
    // Orders items by the step-clock time they are next due.
    struct TDueOrder {
        template <class T>
        static bool Compare(const T& a, const T& b) noexcept {
            return a.Due < b.Due;
        }
    };

    // Orders outgoing transfers of a peer as they were handed to the host.
    struct TSendOrder {
        template <class T>
        static bool Compare(const T& a, const T& b) noexcept {
            return a.Order < b.Order;
        }
    };

    struct TPeerRecord {
        TIntrusivePtr<TCongestionControl> CC;
        TIntrusivePtr<IIBPeer> IBPeer;  // null without an InfiniBand connection
        double IdleSince = 0;           // step clock when it went idle
        // A message was sent to the peer: the record holds what was learned
        // of the path, and is kept while idle. A record of a peer that only
        // sent goes with its last transfer.
        bool Served = false;
        ui64 IdleStamp = 0;  // its place in the idle order
    };

    struct TInFlightTracker {
        // Bits of the per-packet flags.
        static constexpr ui8 AckedNow = 1;   // acked since the packet last went out
        static constexpr ui8 AckedEver = 2;  // acked at some time under this attempt

        int NextIndex = 0;
        // Packets sent and neither acked nor timed out, and packets that timed
        // out, with the step-clock time their copy went out.
        THashMap<int, double> InFlight;
        THashMap<int, double> Lost;
        TVector<int> ResendStack;
        TVector<ui8> Acked;
        int AckedCount = 0;  // packets with AckedNow

        // True when the packet had never been acked under this attempt: the
        // transfer made progress.
        bool Ack(int index, bool measure, double now, TCongestionControl& cc);
        // Starts over from packet 0; `newAttempt` forgets what was ever acked.
        void Restart(TCongestionControl& cc, bool newAttempt);
        bool AllAcked() const noexcept { return AckedCount == static_cast<int>(Acked.size()); }
    };

    struct TSendingPeer;
    struct TPeerListTag {};

    struct TOutgoingTransfer: public TRbTreeItem<TOutgoingTransfer, TDueOrder>,
                              public TRbTreeItem<TOutgoingTransfer, TSendOrder>,
                              public TIntrusiveListItem<TOutgoingTransfer, TPeerListTag> {
        TTransferKey Key;
        sockaddr_in6 Destination = {};
        THolder<TDataPacket> Data;
        int PacketSize = 0;
        int LastPacketSize = 0;
        int PacketCount = 0;
        TInFlightTracker Tracker;
        TIntrusivePtr<TCongestionControl> CC;
        ui32 Attempt = 0;
        TGUID MessageId;
        ui32 Checksum = 0;
        int Priority = 0;
        // Handed to InfiniBand: on no send list, and datagrams about it are
        // ignored until its InfiniBand result comes.
        bool OnIB = false;

        TSendingPeer* Peer = nullptr;
        ui64 Order = 0;        // place among the peer's transfers of its priority
        bool Ready = false;    // in the peer's tree of transfers with packets to send
        bool Waiting = false;  // started, with nothing left to send
        ui64 Charged = 0;      // counted against the bounds of what the host sends
        // Seconds spent waiting on the peer (packets in flight, or none left
        // to send) since its last progress, the time the present wait began
        // (negative when not waiting), and since when every packet is acked
        // with no Complete (negative when not).
        double Stalled = 0;
        double WaitingSince = -1;
        double AllAckedSince = -1;
        double Due = 0;  // its next timer
    };

    struct TDueListTag {};

    // What the host keeps of a peer it has outgoing transfers to: those with
    // packets to send, by priority in the order they came, and when the peer
    // is next due for a step of its congestion control and a send.
    struct TSendingPeer: public TRbTreeItem<TSendingPeer, TDueOrder>,
                         public TIntrusiveListItem<TSendingPeer, TDueListTag> {
        TUdpAddress Address;
        TIntrusivePtr<TCongestionControl> CC;
        TRbTree<TOutgoingTransfer, TSendOrder> Ready[3];
        TIntrusiveList<TOutgoingTransfer, TPeerListTag> All;
        int Transfers = 0;  // outgoing ones
        int Waiting = 0;    // started ones with nothing left to send
        double LastStep = 0;
        double LastProgress = 0;  // a packet of one of its transfers newly acked
        double Due = 0;
    };

    // A received packet: a 12-byte header {i32 data offset from the end of the
    // header; i32 data size; u32 folded word sum of the data}, then the bytes.
    struct TBlockHeader {
        i32 DataOffset;
        i32 DataSize;
        ui32 PartialSum;
    };
    static_assert(sizeof(TBlockHeader) == RecvBufPrefix);

    struct TAckListTag {};

    struct TIncomingTransfer: public TRbTreeItem<TIncomingTransfer, TDueOrder>,
                              public TIntrusiveListItem<TIncomingTransfer, TAckListTag> {
        TTransferKey Key;
        sockaddr_in6 Source = {};
        // The packets held, by index: only what arrived takes room, whatever
        // index a datagram names. Once the short last packet is held, nothing
        // above it is.
        std::map<i32, std::unique_ptr<char[]>> Blocks;
        int PacketSize = 0;
        int LastPacketSize = 0;
        int LastIndex = 0;
        bool LastSeen = false;
        TVector<int> PendingAcks;
        TIntrusivePtr<TCongestionControl> CC;
        double LastProgress = 0;  // step clock when a packet last filled an empty slot
        double Due = 0;
        ui32 Attempt = 0;
        TGUID MessageId;
        ui32 Checksum = 0;
        TIntrusivePtr<TSharedMemory> Segment;
        ui64 ChargedBytes = 0;  // counted against the memory bounds
    };

    // The keys of completed incoming transfers with their message ids, which
    // answer late duplicates. Each is kept until the second generation change
    // after its completion, and at most so many are kept per source host and
    // in all: past either the oldest goes first.
    class TCompletedTransfers {
    public:
        TCompletedTransfers(size_t perSource, size_t total) : PerSource_(perSource), Total_(total) {}
        TCompletedTransfers(const TCompletedTransfers&) = delete;
        TCompletedTransfers& operator=(const TCompletedTransfers&) = delete;

        // The message id completed under the key, or null.
        const TGUID* Find(const TTransferKey& key) const;
        // Records the key unless it is there already.
        void Add(const TTransferKey& key, const TGUID& messageId);
        void Erase(const TTransferKey& key);
        // Forgets what completed before the previous change.
        void NextGeneration();
        size_t Size() const noexcept { return Entries_.size(); }

    private:
        struct TSourceTag {};
        struct TEntry: public TIntrusiveListItem<TEntry>, public TIntrusiveListItem<TEntry, TSourceTag> {
            TEntry(const TTransferKey& key, const TGUID& messageId, ui64 generation) noexcept
                : Key(key), MessageId(messageId), Generation(generation) {}

            TTransferKey Key;
            TGUID MessageId;
            ui64 Generation;
        };
        // Entries are found by their key.
        struct TEntryHash {
            using is_transparent = void;
            size_t operator()(const TTransferKey& key) const noexcept { return THash<TTransferKey>()(key); }
            size_t operator()(const TEntry& entry) const noexcept { return (*this)(entry.Key); }
        };
        struct TEntryEqual {
            using is_transparent = void;
            bool operator()(const TEntry& a, const TEntry& b) const noexcept { return a.Key == b.Key; }
            bool operator()(const TEntry& a, const TTransferKey& key) const noexcept { return a.Key == key; }
        };
        struct TSource {
            TIntrusiveList<TEntry, TSourceTag> Entries;
            size_t Count = 0;
        };

        void Remove(TEntry* entry);

        const size_t PerSource_;
        const size_t Total_;
        ui64 Generation_ = 0;
        THashSet<TEntry, TEntryHash, TEntryEqual> Entries_;
        THashMap<TSourceHost, TSource> Sources_;
        TIntrusiveList<TEntry> Order_;  // oldest first
    };

    // What a host holds for its peers against the bounds, per source host and in all.
    class TCharges {
    public:
        bool Fits(const TUdpAddress& source, ui64 bytes, const NPrivate::THostBounds& bounds) const;
        // Moves a charge of `from` bytes to `to` bytes.
        void Move(const TUdpAddress& source, ui64 from, ui64 to);
        ui64 Total() const noexcept { return Total_; }

    private:
        THashMap<TSourceHost, ui64> BySource_;
        ui64 Total_ = 0;
    };

    class TUdpHost: public IUdpHost {
    public:
        TUdpHost(TIntrusivePtr<NPakrelSocket::ISocket> socket, TStepClock clock, NPrivate::THostBounds bounds,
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
        void MakeIdle(const TUdpAddress& address, TPeerRecord record);
        // The last transfer of the peer whose congestion control is `cc`
        // ended: its record goes idle when the peer was served, else it goes.
        void PeerTransferEnded(const TUdpAddress& address, TCongestionControl* cc);
        void ExpireIdlePeers(double now, float dt);
        float SinceLastStep() const;
        void WaitWithInfiniBand(float seconds);

        // Sending side.
        TSendingPeer& SendingPeer(const TUdpAddress& address, TIntrusivePtr<TCongestionControl> cc, double now);
        // Puts the peer on the list of those the next send phase visits.
        void MarkDue(TSendingPeer& peer);
        // Brings the transfer's place on its peer's send tree, its waiting
        // state and its timer up to date after anything changed it.
        void Update(TOutgoingTransfer& transfer, double now);
        // The transfer made progress: a packet of it was newly acked.
        void Progress(TOutgoingTransfer& transfer, double now);
        void OutgoingDue(TOutgoingTransfer& transfer, double now);
        // A step of the peer's congestion control and its sends; false when
        // sending stopped for this step (the socket's buffer is full).
        bool VisitPeer(TSendingPeer& peer, double now);
        // Sends what the window allows; false when the peer's window or
        // tokens ran out or the socket's buffer is full (`full` set).
        bool SendPackets(TOutgoingTransfer& transfer, bool& full);
        // Starts a transfer; false while its peer's packet size is unknown.
        bool StartTransfer(TOutgoingTransfer& transfer);
        void FailPeer(TSendingPeer& peer);
        void EndOutgoing(TOutgoingMap::iterator it);
        void EndOutgoing(TOutgoingTransfer& transfer);
        void FailOutgoing(TOutgoingTransfer& transfer);
        // The client-server's next result: a success ends its transfer, a
        // failure puts it back on its send list (false).
        bool GetIBSendResult(TSendResult* result);

        // Receiving side.
        void RecvCycle();
        void OnDatagram(int size, const sockaddr_in6& source);
        void OnData(char* datagram, int size, const sockaddr_in6& source, const TTransferKey& key, int type,
                    double now);
        void OnAck(const char* datagram, int size, const TTransferKey& key, double now);
        void OnComplete(const char* datagram, const TTransferKey& key, double now);
        void OnRestart(const char* datagram, const TTransferKey& key, double now);
        void OnProbe(const char* datagram, const sockaddr_in6& source);
        void OnProbeReply(const char* datagram, int size, const TUdpAddress& source);
        void OnAbort(const char* datagram, int size, const TUdpAddress& source);
        void OnShmFailed(const char* datagram, const TTransferKey& key);
        bool AttachSegment(TIncomingTransfer& transfer, const char* datagram, const TUdpAddress& source);
        // Frees the held packets from `from` on; charges and statistics follow.
        void DropPackets(TIncomingTransfer& transfer, std::map<i32, std::unique_ptr<char[]>>::iterator from);
        void CompleteIncoming(TIncomingMap::iterator it, int lastIndex);
        void EndIncoming(TIncomingMap::iterator it);
        void IncomingDuties(double now);
        void SendAck(TIncomingTransfer& transfer);
        void Reply(const sockaddr_in6& to, int size);
        // Tells the sender of transfer `id` that its segment cannot be read.
        void ReplyShmFailed(i32 id, ui32 attempt, const sockaddr_in6& to);
        // Moves the transfer's charge from `from` to `to` bytes more; false
        // (and nothing changed) when the growth does not fit the bounds.
        bool Recharge(const TUdpAddress& source, TIncomingTransfer& transfer, ui64 from, ui64 to);
        void Uncharge(const TUdpAddress& source, TIncomingTransfer& transfer);

        TIntrusivePtr<NPakrelSocket::ISocket> Socket_;
        ui32 OwnPortTerm_ = 0;
        ui8 TrafficClass_ = 0;
        TIncomingMap Incoming_;
        TCompletedTransfers Completed_;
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
        THashMap<TUdpAddress, THolder<TSendingPeer>> SendingPeers_;
        // Sending peers that lost their last transfer during this step, freed at its end.
        TVector<THolder<TSendingPeer>> Retired_;
        TIntrusiveList<TSendingPeer, TDueListTag> DuePeers_;
        TRbTree<TSendingPeer, TDueOrder> PeerTimers_;
        TRbTree<TOutgoingTransfer, TDueOrder> OutgoingTimers_;
        TVector<TOutgoingTransfer*> DueTransfers_;
        TRbTree<TIncomingTransfer, TDueOrder> IncomingTimers_;
        TIntrusiveList<TIncomingTransfer, TAckListTag> PendingAcks_;
        ui64 SendOrders_ = 0;
        int SendListSizes_[3] = {};
        std::atomic<i64> Waiters_{0};
        float MaxWait_ = 1.0f;
        std::atomic<float> WaitBudget_{1.0f};
        bool SendPending_ = false;  // a transfer was queued after the last step sent
        float IBIdle_ = 0;
        float GenerationTime_ = 0;
        float PeerSweepTime_ = 0;
        TPendingStats Pending_;
        THashMap<TUdpAddress, TIntrusivePtr<TPeerQueueStats>> PeerStats_;
        TIntrusivePtr<IIBClientServer> IB_;
        THashMap<i64, TTransferKey> IBHandles_;
        TCharges Received_;  // incomplete incoming transfers
        TCharges Sent_;      // outgoing transfers
        NPrivate::THostBounds Bounds_;
        char Build_[MaxDatagramSize];
        std::unique_ptr<char[]> RecvBuf_;
    };
}  // namespace NPakrel
