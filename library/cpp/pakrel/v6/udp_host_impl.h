#pragma once

// The state of a UDP host, shared by its sending side (udp_host.cpp) and its
// receiving side (udp_host_recv.cpp).
//
// Nothing a step does walks everything the host holds: transfers and peers
// that wait for a time are kept in trees ordered by when they are next due,
// and a step visits only those that are due or that a datagram touched.
// What peers may make the host send, hold and wait for, each transfer and
// peer asks of the host's budget (transfer_budget.h).

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>

#include "library/cpp/pakrel/v6/datagram.h"
#include "library/cpp/pakrel/v6/transfer_budget.h"
#include "library/cpp/pakrel/v6/udp_host.h"
#include "util/generic/hash.h"
#include "util/generic/hash_set.h"
#include "util/generic/intrlist.h"
#include "util/generic/rbtree.h"
#include "util/generic/vector.h"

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
        static constexpr ui8 AckedEver = 2;  // acked at some time in the transfer's life

        int NextIndex = 0;
        // Packets sent and neither acked nor timed out, and packets that timed
        // out, with the step-clock time their copy went out.
        THashMap<int, double> InFlight;
        THashMap<int, double> Lost;
        TVector<int> ResendStack;
        TVector<ui8> Acked;
        int AckedCount = 0;  // packets with AckedNow

        // True when the packet had never been acked in the transfer's life:
        // the transfer made progress.
        bool Ack(int index, bool measure, double now, TCongestionControl& cc);
        // Starts over from packet 0. What was ever acked stays known: a new
        // attempt makes no packet new again. What was in flight is lost, to
        // the window too when the restart tells of `congestion`.
        void Restart(TCongestionControl& cc, bool congestion = true);
        // Sends an acked packet again.
        void Resend(int index);
        bool AllAcked() const noexcept { return AckedCount == static_cast<int>(Acked.size()); }
        // Whether a packet of this layout was ever acked.
        bool AnyAcked() const noexcept {
            return std::any_of(Acked.begin(), Acked.end(), [](ui8 flags) { return flags & AckedEver; });
        }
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
        // Its charge, send budget and deadline. The deadline's clock runs
        // while it waits on the peer (packets in flight, or none left to
        // send); behind other transfers of the peer it does not.
        TOutgoingAccount Account;
        // ShmFailed came under this attempt while packet 0 was not acked,
        // and packet 0 went again since: a second one ends the transfer.
        bool ShmRefused = false;
        bool ShmAskedAgain = false;
        // Since when every packet is acked with no Complete (negative when
        // not), and how often it was so under this attempt.
        double AllAckedSince = -1;
        int AllAckedRounds = 0;
        double Due = 0;  // its next timer

        // The data bytes of packet `index`.
        int BytesOf(int index) const noexcept { return index == PacketCount - 1 ? LastPacketSize : PacketSize; }
        // Whether packet `index` is a large one (packet_size.h).
        bool IsLarge(int index) const noexcept { return TPacketSize::IsLarge(BytesOf(index)); }
        // Whether any of its packets is (packet 0 is the largest).
        bool HasLarge() const noexcept { return PacketCount > 0 && IsLarge(0); }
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
        // The deadline of all its transfers together: it runs while it has
        // any, so that those queued behind others have one too.
        TStallClock Clock;
        ui64 Progressed = 0;  // packets that gave its clock time back
        // A transfer failed by its carry deadline, in whole packets of this
        // size (0: none did): those with whole packets as large that never
        // had one acked either fail in the peer's next visit.
        int StalledSize = 0;
        double Due = 0;

        // `packets` of its transfers acked for the first time, at `now`.
        void Progress(double now, ui64 packets, double limit) {
            Clock.Progress(now, packets, limit);
            Progressed += packets;
        }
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

    // A held packet, and whether an Ack told its sender so.
    struct TSlot {
        std::unique_ptr<char[]> Block;
        bool Acknowledged = false;
    };

    // The packets of one size class of an incoming transfer, and what its
    // packet 0 said. A sender keeps one packet size for a transfer's
    // attempt, and changes it only from jumbo to standard, starting over
    // under a new attempt: within an attempt, packets of the other size are
    // someone else's (a forger's, or the real sender's after a forged one
    // came first). So each size assembles apart, neither drops what the
    // other holds, and the first whole one is the message.
    struct TAssembly {
        // The packets held, by index: only what arrived takes room, whatever
        // index a datagram names.
        std::map<i32, TSlot> Slots;
        int FirstHole = 0;      // every index below it is held
        int LastIndex = 0;      // of the short last packet, when LastSeen
        bool LastSeen = false;  // nothing past LastIndex is taken
        // From the packet 0 held.
        TGUID MessageId;
        ui32 Checksum = 0;
        TIntrusivePtr<TSharedMemory> Segment;
    };

    // An index to acknowledge, with its size class.
    struct TPendingAck {
        i32 Index;
        ui8 Class;
    };

    struct TIncomingTransfer: public TRbTreeItem<TIncomingTransfer, TDueOrder>,
                              public TIntrusiveListItem<TIncomingTransfer, TAckListTag> {
        TTransferKey Key;
        sockaddr_in6 Source = {};
        TAssembly Sizes[2];  // jumbo packets, standard ones
        TVector<TPendingAck> PendingAcks;
        TIntrusivePtr<TCongestionControl> CC;
        // Its deadline: runs from its first packet; a packet that makes it
        // hold more than it ever held gives time back.
        TStallClock Clock;
        double Due = 0;
        ui32 Attempt = 0;
        ui64 MostHeld = 0;  // the most held at once under any attempt
        ui64 Charged = 0;   // counted against the bounds
        ui64 Serial = 0;    // tells it from the host's other transfers

        // Packets held, of both sizes.
        ui64 Held() const noexcept { return Sizes[0].Slots.size() + Sizes[1].Slots.size(); }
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
        bool HeldPackets(const TTransferKey& key, NPrivate::THeldPackets* held) const;
        ui64 PeerProgress(const TUdpAddress& to) const;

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
        // The transfer made progress: `packets` of it were acked for the
        // first time in its life.
        void Progress(TOutgoingTransfer& transfer, ui64 packets, double now);
        void OutgoingDue(TOutgoingTransfer& transfer, double now);
        // A step of the peer's congestion control and its sends; false when
        // sending stopped for this step (the socket's buffer is full).
        bool VisitPeer(TSendingPeer& peer, double now);
        // Sends what the window and the transfer's send budget allow; false
        // when the peer's window or tokens ran out or the socket's buffer is
        // full (`full` set).
        bool SendPackets(TOutgoingTransfer& transfer, bool& full);
        // Starts a transfer; false while its peer's packet size is unknown.
        bool StartTransfer(TOutgoingTransfer& transfer);
        // Cuts the transfer into packets of `packetSize` from packet 0 on.
        static void Layout(TOutgoingTransfer& transfer, int packetSize);
        // The peer's path stopped carrying jumbo datagrams: its started
        // transfers with large packets not acked go on in standard ones.
        void FallBack(TSendingPeer& peer, double now);
        // The peer's packet size rose to jumbo: its transfers that started
        // in standard packets, none acked yet, go on in jumbo ones.
        void Raise(TSendingPeer& peer, double now);
        // The transfer starts over in packets of `packetSize` under the
        // next attempt, which its receiver takes up.
        void Relayout(TOutgoingTransfer& transfer, int packetSize, double now);
        // Acks packet `index` of the transfer: true when that is progress.
        bool AckPacket(TOutgoingTransfer& transfer, int index, bool measure, double now);
        // A Probe of `size` bytes (ProbeSize, or MaxDatagramSize for the
        // packet size, unfragmented) to the peer of `cc`.
        void SendProbe(TCongestionControl& cc, const sockaddr_in6& to, int size);
        void FailPeer(TSendingPeer& peer);
        // Fails the peer's transfers that have whole packets of StalledSize
        // or more and never had one acked.
        void FailNeverCarried(TSendingPeer& peer);
        void EndOutgoing(TOutgoingMap::iterator it);
        void EndOutgoing(TOutgoingTransfer& transfer);
        void FailOutgoing(TOutgoingTransfer& transfer);
        // The client-server's next result: a success ends its transfer, a
        // failure puts it back on its send list (false).
        bool GetIBSendResult(TSendResult* result);

        // Receiving side.
        void RecvCycle();
        // Up to `count` datagrams from the socket into the batch: how many,
        // or -1 when none came.
        int ReceiveBatch(unsigned count);
        void OnDatagram(int size, const sockaddr_in6& source);
        void OnData(char* datagram, int size, const sockaddr_in6& source, const TTransferKey& key, int type,
                    double now);
        void OnAck(const char* datagram, int size, const TTransferKey& key, double now);
        void OnComplete(const char* datagram, const TTransferKey& key, double now);
        void OnRestart(const char* datagram, const TTransferKey& key, double now);
        void OnProbe(const char* datagram, const sockaddr_in6& source, const TUdpAddress& from, double now);
        void OnProbeReply(const char* datagram, int size, const TUdpAddress& source, double now);
        void OnAbort(const char* datagram, int size, const TUdpAddress& source);
        void OnShmFailed(const char* datagram, const TTransferKey& key, double now);
        // The segment a shared-memory packet 0 names, attached; null when
        // it cannot be (ShmFailed is the answer).
        TIntrusivePtr<TSharedMemory> AttachSegment(const char* datagram, const TUdpAddress& source);
        // Frees a held packet; charges and statistics follow.
        void FreeSlot(TIncomingTransfer& transfer, int size, std::map<i32, TSlot>::iterator slot);
        // Frees the packets past `lastIndex` that no Ack has named.
        void DropUnacknowledgedPast(TIncomingTransfer& transfer, int size, int lastIndex);
        // Moves the transfer's charge to `to` bytes; false (nothing changed)
        // when the growth does not fit the bounds.
        bool Recharge(TIncomingTransfer& transfer, ui64 to);
        // The packets of size class `size` are whole up to the short one at
        // `lastIndex`: delivered, or restarted under a new attempt when the
        // checksum fails. False when it waits for room among the completed
        // keys (nothing changed).
        bool CompleteIncoming(TIncomingMap::iterator it, int size, int lastIndex, double now);
        void EndIncoming(TIncomingMap::iterator it);
        // The transfer starts over under `attempt`: what it held is freed,
        // as nothing acknowledged under the old attempt is owed any more.
        void NewAttempt(TIncomingTransfer& transfer, ui32 attempt);
        void IncomingDuties(double now);
        void SendAck(TIncomingTransfer& transfer);
        void Reply(const sockaddr_in6& to, int size);
        void ReplyComplete(i32 id, const TGUID& messageId, i32 index, const sockaddr_in6& to);
        void ReplyRestart(i32 id, ui32 attempt, const sockaddr_in6& to);
        // Tells the sender of transfer `id` that its segment cannot be read.
        void ReplyShmFailed(i32 id, ui32 attempt, const sockaddr_in6& to);

        TIntrusivePtr<NPakrelSocket::ISocket> Socket_;
        ui32 OwnPortTerm_ = 0;
        ui8 TrafficClass_ = 0;
        // What peers may make the host send, hold and wait for.
        TTransferBudget Budget_;
        TIncomingMap Incoming_;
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
        ui64 IncomingSerials_ = 0;
        int SendListSizes_[3] = {};
        std::atomic<i64> Waiters_{0};
        float MaxWait_ = 1.0f;
        std::atomic<float> WaitBudget_{1.0f};
        bool SendPending_ = false;     // a transfer was queued after the last step sent
        bool ReceiveBacklog_ = false;  // the last step left datagrams in the socket
        float IBIdle_ = 0;
        float GenerationTime_ = 0;
        float PeerSweepTime_ = 0;
        TPendingStats Pending_;
        THashMap<TUdpAddress, TIntrusivePtr<TPeerQueueStats>> PeerStats_;
        TIntrusivePtr<IIBClientServer> IB_;
        THashMap<i64, TTransferKey> IBHandles_;
        char Build_[MaxDatagramSize];
        // The buffer of the datagram being handled (a jumbo packet kept
        // takes it, leaving a fresh one).
        std::unique_ptr<char[]> RecvBuf_;
        // What one call takes from the socket: a flood costs a system call
        // for so many datagrams, not one each. The datagram handled swaps
        // its buffer with RecvBuf_ meanwhile.
        static constexpr unsigned MostInBatch = 32;
        std::unique_ptr<char[]> Batch_[MostInBatch];
        sockaddr_in6 BatchSources_[MostInBatch];
        iovec BatchVectors_[MostInBatch];
        mmsghdr BatchHeaders_[MostInBatch];
    };
}  // namespace NPakrel
