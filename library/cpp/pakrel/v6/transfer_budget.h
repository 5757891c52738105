#pragma once

// TTransferBudget: what the peers of a UDP host can make it send, hold and
// wait for. Every limit of the host lives here; its send, receive and timer
// paths ask, and nothing else decides when a transfer spends, holds, waits or
// ends.
//
// The invariant: whatever any peer, or anyone forging a peer's address,
// sends, every transfer ends within its deadline, sends at most SendFactor
// times its size plus SendAllowance bytes, and holds memory only within its
// source host's share of the bounds; and a receiver keeps what it
// acknowledged until the message is whole and delivers a message at most
// once while its key is kept (TCompletedKeys says when one goes early).
//
// The parts:
// - TSendBudget: the bytes a transfer may still send. Acks, Restarts and
//   silence spend it (they make the host send again); nothing renews it.
// - TStallClock: the deadline of a transfer, and of all transfers to one
//   peer. It runs while they wait (an outgoing transfer: on its peer, not
//   behind others), and only a packet taken for the first time in the
//   transfer's life gives time back.
// - TCarryDeadline: a transfer none of whose whole packets the path carries
//   ends a limit after the first went, once the path had its chances to
//   carry one, whatever small messages of the peer get through meanwhile.
// - the shares: bytes held per source host and in all, for incoming
//   transfers (TIncomingCharges) and outgoing ones (TOutgoingShares, which
//   takes a share back from the host furthest over it when another host
//   needs room).
// - TCompletedKeys: the keys of delivered messages, which answer late copies;
//   one is forgotten early only for its own source's excess, once its sender
//   may no longer resend it, or from a source over its share. A copy that
//   comes after its key went is delivered again.
// - the work of a step: ReceivesPerStep datagrams at most.
// - TProbeReplies: the Probes answered, at a bounded rate per source host and
//   in all (token buckets, as a kernel bounds its ICMP answers); a Probe past
//   the bound is dropped as junk is, and what is kept of sources is bounded
//   by the rates themselves.
//
//   TTransferBudget budget(bounds);
//   if (budget.AdmitOutgoing(to, size, &victim) == TOutgoingShares::EAdmit::Yes)
//       budget.OpenOutgoing(account, key, size, timeout);
//   if (!account.Send.Spend(bytes)) ... the transfer fails

#include <limits>

#include "library/cpp/pakrel/v6/udp_address.h"
#include "util/generic/hash.h"
#include "util/generic/hash_set.h"
#include "util/generic/intrlist.h"
#include "util/generic/rbtree.h"
#include "util/string/guid.h"
#include "util/system/types.h"

namespace NPakrel {
    namespace NPrivate {
        // The bounds of a host: what peers may make it hold, send and wait for.
        struct THostBounds {
            // Bytes held per source host and in all: by incomplete incoming
            // transfers (the packets that arrived; a shared-memory segment a
            // peer names is the peer's memory and counts nothing), and apart
            // from those by outgoing transfers (their data).
            ui64 PerSource = 256ull << 20;
            ui64 Total = 1ull << 30;
            // Records kept of peers without transfers (served ones: a peer
            // that only sends leaves none): past it the oldest idle record goes.
            size_t IdlePeers = 8192;
            // Keys of delivered messages kept to answer their late copies, per
            // source host and in all.
            size_t CompletedPerSource = 32768;
            size_t CompletedTotal = 131072;
            // The no-progress limit of an outgoing transfer, and of all those
            // to one peer: so many retransmission timeouts of the path, and
            // no less than MinStall and no more than MaxStall seconds.
            double StallTimeouts = 32;
            double MinStall = 20;
            double MaxStall = 40;
            // The no-progress limit of an incoming transfer: longer than any
            // sender's, so that a sender keeping to these rules gives up
            // before its receiver lets go of what it acknowledged.
            double ReceivingStall = 50;
            // The bytes a transfer may send: SendFactor times its size plus
            // SendAllowance (headers, and the copies that loss asks for).
            double SendFactor = 3;
            ui64 SendAllowance = 256 << 10;
            // Datagrams one step takes from the socket before its timers,
            // acknowledgements and sends.
            int ReceivesPerStep = 1024;
            // Probes answered a second, and at once, per source host and in
            // all. A peer's MTU discovery has one 8900-byte Probe out at a
            // time, a new one every 0.05 s for 0.3 s at most (7 Probes, 20 a
            // second, the first only unless data sent pays for more),
            // and one answer ends it; one that fell back to standard packets
            // sends one a second at most (TPacketSizeRaise), and one of 13
            // bytes a retransmission timeout at most while its jumbo packets
            // are lost (3 ms: 333 a second, answered as far as these allow,
            // which only slows telling a black hole). With
            // InfiniBand a transfer start probes again with a chance of its
            // size over 50 MB, so a host sending at 10 GB/s probes some 200
            // times a second. A host runs several peers (a client bus has
            // four), which start together: 64 at once and 256 a second per
            // source host answer 64 peers that start their discoveries
            // together, and such a sender. In all, 512 new peers at once and
            // 2048 answers a second: some 5 us each (a send on loopback), 1 %
            // of a core, and at most 160 KB/s of replies to whatever address
            // a forger names.
            double ProbeRatePerSource = 256;
            double ProbeBurstPerSource = 64;
            double ProbeRate = 2048;
            double ProbeBurst = 512;
        };
    }  // namespace NPrivate

    // The address without its port: what the bounds count by.
    struct TSourceHost {
        ui64 Prefix = 0;
        ui64 InterfaceId = 0;
        friend bool operator==(const TSourceHost&, const TSourceHost&) noexcept = default;
    };

    inline TSourceHost HostOf(const TUdpAddress& a) noexcept {
        return TSourceHost{a.Prefix, a.InterfaceId};
    }

    struct TTransferKey {
        TUdpAddress Address;
        int Id = 0;

        friend bool operator==(const TTransferKey&, const TTransferKey&) noexcept = default;
    };
}  // namespace NPakrel

template <>
struct THash<NPakrel::TSourceHost> {
    size_t operator()(const NPakrel::TSourceHost& h) const noexcept {
        return static_cast<size_t>(h.Prefix * 0x9e3779b97f4a7c15ull ^ h.InterfaceId);
    }
};

template <>
struct THash<NPakrel::TTransferKey> {
    size_t operator()(const NPakrel::TTransferKey& k) const noexcept {
        return static_cast<size_t>(
            static_cast<i64>(static_cast<i32>(static_cast<ui32>(NPakrel::UdpAddressHash(k.Address)) + static_cast<ui32>(k.Id))));
    }
};

namespace NPakrel {
    // What holding costs, as the bounds count it.
    namespace NCost {
        // An outgoing transfer beyond its data: its record, its data packet's
        // own parts and its share of its peer's.
        constexpr ui64 OutgoingTransfer = 1024;
        // An incoming transfer beyond its packets: its record and map entry,
        // and the record of its source, which goes with its last transfer
        // unless the source was served.
        constexpr ui64 IncomingTransfer = 768;
        // A held packet: its slot, and a copy of its data or the whole
        // receive buffer it came in (12 + 8900 bytes).
        ui64 HeldPacket(bool wholeBuffer, ui64 dataSize) noexcept;
        // The most a held packet costs.
        ui64 MostHeldPacket() noexcept;
    }  // namespace NCost

    // The bytes a transfer may still send: SendFactor times its size plus
    // SendAllowance, spent by every data datagram that goes out for it,
    // first copies and resent ones alike. Nothing gives any back.
    class TSendBudget {
    public:
        void Open(ui64 size, const NPrivate::THostBounds& bounds) noexcept;
        // Spends `bytes`; false, spending nothing, when fewer are left (the
        // transfer has sent all it may).
        bool Spend(ui64 bytes) noexcept;
        ui64 Left() const noexcept { return Left_; }

    private:
        ui64 Left_ = 0;
    };

    // The deadline of a transfer, or of all transfers to one peer: seconds
    // it may still wait without progress. The clock runs only while it
    // waits; each packet taken for the first time in the transfer's life
    // gives back a quarter of the limit, never beyond the limit. So it ends
    // at most a limit after its last progress, and one that takes fewer than
    // a packet per quarter limit ends too; a datagram without new data gives
    // nothing back.
    class TStallClock {
    public:
        // Full, and stopped.
        void Start(double limit) noexcept;
        // Runs from `now`, or stops there (spending what ran).
        void Run(double now, bool running) noexcept;
        // `packets` taken for the first time at `now`.
        void Progress(double now, ui64 packets, double limit) noexcept;
        // When it runs out if it keeps running: infinity while stopped.
        double Expiry() const noexcept;
        bool Expired(double now) const noexcept { return Expiry() <= now; }
        bool Running() const noexcept { return Since_ >= 0; }
        // Seconds left at `now`.
        double Slack(double now) const noexcept;

    private:
        double Slack_ = 0;
        double Since_ = -1;
    };

    // What incomplete incoming transfers hold, per source host and in all.
    class TIncomingCharges {
    public:
        bool Fits(const TSourceHost& source, ui64 more, const NPrivate::THostBounds& bounds) const;
        // Moves a charge of `from` bytes to `to` bytes.
        void Move(const TSourceHost& source, ui64 from, ui64 to);
        ui64 Of(const TSourceHost& source) const;

    private:
        THashMap<TSourceHost, ui64> BySource_;
        ui64 Total_ = 0;
    };

    // When a transfer's first whole packet (one before its last) must be
    // acked: the no-progress limit after the first went out, once the path
    // had Rounds chances to carry one (rounds of whole packets timed out, a
    // retransmission timeout apart at least). A path that carries none of
    // them may carry the peer's small messages, which keep the peer's clock
    // going, while the transfer's own clock stands still whenever its losses
    // leave it waiting for the window; and a transfer that waits its turn
    // behind others of its peer, whose first packets were lost, gets no
    // chance, so it does not fail.
    class TCarryDeadline {
    public:
        // The path had so many chances. One round of lost whole packets
        // alone (one at a time at 5 % loss each way) is lost 8 times in a
        // row one time in 10^8.
        static constexpr int Rounds = 8;

        // A whole packet went at `now`: the deadline is set by the first.
        void Sent(double now, double limit) noexcept {
            if (!Carried_ && Due_ == std::numeric_limits<double>::infinity()) {
                Due_ = now + limit;
            }
        }
        // A whole packet timed out at `now`, with `timeout` the path's
        // retransmission timeout: losses less than a timeout apart make one
        // round.
        void Lost(double now, double timeout) noexcept {
            if (!Carried_ && now - LastRound_ >= timeout) {
                Rounds_ += 1;
                LastRound_ = now;
            }
        }
        // A whole packet was acked: the path carries them.
        void Carry() noexcept { Carried_ = true; }
        // The transfer was cut into packets anew: none went yet.
        void Reset() noexcept { *this = TCarryDeadline(); }
        bool Carried() const noexcept { return Carried_; }
        // When it expires: infinity while carried, or before its chances.
        double Expiry() const noexcept {
            return Carried_ || Rounds_ < Rounds ? std::numeric_limits<double>::infinity() : Due_;
        }
        bool Expired(double now) const noexcept { return Expiry() <= now; }

    private:
        bool Carried_ = false;
        double Due_ = std::numeric_limits<double>::infinity();
        int Rounds_ = 0;
        double LastRound_ = -std::numeric_limits<double>::infinity();
    };

    // What one outgoing transfer holds, spends and waits for.
    struct TOutgoingAccount: public TIntrusiveListItem<TOutgoingAccount> {
        TTransferKey Key;
        ui64 Charged = 0;
        // Handed to another transport, which holds its data: never taken back.
        bool Pinned = false;
        TSendBudget Send;
        TStallClock Clock;
        TCarryDeadline Carry;
    };

    // What outgoing transfers hold per destination host and in all. When a
    // host needs room that the total lacks, and holds less than its fair
    // share (the total over the hosts holding any), the host furthest over
    // its share gives back its youngest transfer.
    class TOutgoingShares {
    public:
        explicit TOutgoingShares(const NPrivate::THostBounds& bounds) : Bounds_(bounds) {}
        TOutgoingShares(const TOutgoingShares&) = delete;
        TOutgoingShares& operator=(const TOutgoingShares&) = delete;

        enum class EAdmit {
            Yes,      // it fits
            No,       // it does not fit: the transfer fails at once
            Preempt,  // it fits once the transfer named by `victim` has ended
        };
        EAdmit Admit(const TUdpAddress& to, ui64 charge, TTransferKey* victim);
        void Open(TOutgoingAccount& account, const TTransferKey& key, ui64 charge);
        void Close(TOutgoingAccount& account);
        ui64 Total() const noexcept { return Total_; }
        ui64 Of(const TSourceHost& host) const;

    private:
        struct TBySize {
            template <class T>
            static bool Compare(const T& a, const T& b) noexcept {
                return a.Bytes > b.Bytes;  // the largest first
            }
        };
        struct THostShare: public TRbTreeItem<THostShare, TBySize> {
            ui64 Bytes = 0;
            TIntrusiveList<TOutgoingAccount> Accounts;  // the oldest first
        };

        void Resize(THostShare& holder, ui64 bytes);

        const NPrivate::THostBounds& Bounds_;
        THashMap<TSourceHost, THostShare> Holders_;
        TRbTree<THostShare, TBySize> BySize_;
        ui64 Total_ = 0;
    };

    // The keys of delivered messages with their message ids, which answer
    // late copies. A key stays until the second generation change after its
    // delivery (one every 135 s). Past the bounds room is made, in this order,
    // from the source's own oldest key (past its bound per source), the
    // oldest key of all when no sender may still resend it (older than the
    // retention), or the oldest key of the source that holds the most when it
    // holds at least two more than the newcomer's. When none of these can
    // go, a new key waits: its message is not delivered yet.
    //
    // The first and the last take a key that its sender may still resend,
    // and a copy that comes after its key went (that resend, or a replay)
    // is delivered again. Keeping every key for the retention instead would
    // hold a source host to PerSource messages a retention (410 a second
    // with the defaults, where one client sends thousands), and let a few
    // sources that fill the total keep every other's messages waiting.
    class TCompletedKeys {
    public:
        TCompletedKeys(size_t perSource, size_t total, double retention)
            : PerSource_(perSource), Total_(total), Retention_(retention) {}
        TCompletedKeys(const TCompletedKeys&) = delete;
        TCompletedKeys& operator=(const TCompletedKeys&) = delete;

        // The message id delivered under the key, or null.
        const TGUID* Find(const TTransferKey& key) const;
        // Whether a key can be recorded at `now`.
        bool MayAdd(const TTransferKey& key, double now);
        // Records the key (the newest), making room as above; MayAdd said so.
        void Add(const TTransferKey& key, const TGUID& messageId, double now);
        // Forgets what was delivered before the previous change.
        void NextGeneration();
        size_t Size() const noexcept { return Entries_.size(); }

    private:
        struct TSourceTag {};
        struct TEntry: public TIntrusiveListItem<TEntry>, public TIntrusiveListItem<TEntry, TSourceTag> {
            TEntry(const TTransferKey& key, const TGUID& messageId, ui64 generation, double time) noexcept
                : Key(key), MessageId(messageId), Generation(generation), Time(time) {}

            TTransferKey Key;
            TGUID MessageId;
            ui64 Generation;
            double Time;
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
        struct TByCount {
            template <class T>
            static bool Compare(const T& a, const T& b) noexcept {
                return a.Count > b.Count;  // the most first
            }
        };
        struct TSource: public TRbTreeItem<TSource, TByCount> {
            TIntrusiveList<TEntry, TSourceTag> Entries;  // the oldest first
            size_t Count = 0;
        };

        size_t CountOf(const TSourceHost& host) const;
        // The entry that would go to make room for a key of `host`, or null.
        TEntry* Evictable(const TSourceHost& host, double now);
        void Recount(TSource& source, size_t count);
        void Remove(TEntry* entry);

        const size_t PerSource_;
        const size_t Total_;
        const double Retention_;
        ui64 Generation_ = 0;
        THashSet<TEntry, TEntryHash, TEntryEqual> Entries_;
        THashMap<TSourceHost, TSource> Sources_;
        TRbTree<TSource, TByCount> ByCount_;
        TIntrusiveList<TEntry> Order_;  // the oldest first
    };

    // A token bucket in one number, the time it is full again: `rate`
    // tokens a second, `burst` at most; full at first.
    class TTokenBucket {
    public:
        // Whether a token is left at `now`.
        bool Has(double now, double rate, double burst) const noexcept;
        // Takes one; Has said so.
        void Take(double now, double rate) noexcept;

    private:
        double FullAt_ = -std::numeric_limits<double>::infinity();
    };

    // The Probes a host answers: at most ProbeRatePerSource a second (and
    // ProbeBurstPerSource at once) per source host, and ProbeRate
    // (ProbeBurst) in all. A refused Probe takes nothing and leaves nothing.
    // A source's bucket is kept only until it is surely full again, a burst's
    // worth of time after its last answer; so the sources kept are at most
    // the answers of that time, ProbeBurst + ProbeRate * ProbeBurstPerSource
    // / ProbeRatePerSource, however many addresses a forger sends from.
    class TProbeReplies {
    public:
        explicit TProbeReplies(const NPrivate::THostBounds& bounds);
        TProbeReplies(const TProbeReplies&) = delete;
        TProbeReplies& operator=(const TProbeReplies&) = delete;

        // Whether a Probe from `source` at `now` is answered; yes takes a
        // token of its source's bucket and one of the host's.
        bool Take(const TSourceHost& source, double now);
        // Sources whose buckets are kept, and the most there can be.
        size_t Sources() const noexcept { return Sources_.size(); }
        size_t MostSources() const noexcept;

    private:
        struct TSource: public TIntrusiveListItem<TSource> {
            TSourceHost Host;
            TTokenBucket Bucket;
            double Answered = 0;  // when it was last answered
        };

        const NPrivate::THostBounds& Bounds_;
        TTokenBucket All_;
        THashMap<TSourceHost, TSource> Sources_;
        TIntrusiveList<TSource> ByAnswer_;  // the longest unanswered first
    };

    // The budget of one host: its bounds and everything counted against them.
    class TTransferBudget {
    public:
        explicit TTransferBudget(const NPrivate::THostBounds& bounds);
        TTransferBudget(const TTransferBudget&) = delete;
        TTransferBudget& operator=(const TTransferBudget&) = delete;

        const NPrivate::THostBounds& Bounds() const noexcept { return Bounds_; }

        // Sending.
        //
        // The largest message a host with these bounds can take in whole in
        // the network form, in packets of either size: a larger one is
        // refused at once.
        ui64 LargestMessage() const noexcept { return LargestMessage_; }
        // Whether a transfer of `size` bytes may go to `to` now (see TOutgoingShares).
        TOutgoingShares::EAdmit AdmitOutgoing(const TUdpAddress& to, ui64 size, TTransferKey* victim);
        // Counts an admitted transfer: its charge, its send budget, and its
        // clock full for a path of retransmission timeout `timeout`.
        void OpenOutgoing(TOutgoingAccount& account, const TTransferKey& key, ui64 size, double timeout);
        void CloseOutgoing(TOutgoingAccount& account) { Outgoing_.Close(account); }
        // The no-progress limit of a transfer over a path of this
        // retransmission timeout.
        double StallLimit(double timeout) const noexcept;

        // Receiving.
        //
        // Whether a new incoming transfer from `source` may take its first packet.
        bool MayStartIncoming(const TUdpAddress& source) const;
        // Whether what an incoming transfer holds may go from `from` to `to` bytes.
        bool MayRechargeIncoming(const TUdpAddress& source, ui64 from, ui64 to) const;
        // Moves what an incoming transfer holds from `from` to `to` bytes;
        // false, changing nothing, when the growth does not fit.
        bool RechargeIncoming(const TUdpAddress& source, ui64 from, ui64 to);
        const TIncomingCharges& Incoming() const noexcept { return Incoming_; }
        double ReceivingStall() const noexcept { return Bounds_.ReceivingStall; }
        int ReceivesPerStep() const noexcept { return Bounds_.ReceivesPerStep; }
        TCompletedKeys& Completed() noexcept { return Completed_; }
        const TCompletedKeys& Completed() const noexcept { return Completed_; }
        // Whether a Probe from `source` at `now` is answered (see TProbeReplies).
        bool AnswerProbe(const TUdpAddress& source, double now) { return Probes_.Take(HostOf(source), now); }

    private:
        const NPrivate::THostBounds Bounds_;
        const ui64 LargestMessage_;
        TIncomingCharges Incoming_;
        TOutgoingShares Outgoing_;
        TCompletedKeys Completed_;
        TProbeReplies Probes_;
    };
}  // namespace NPakrel
