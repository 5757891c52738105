#pragma once

// Two hosts over a fake link that loses, holds back (so reorders) and
// duplicates datagrams as a test says, to either of which anyone may forge,
// and either of which may pause. After every step it checks what the hosts'
// budget (transfer_budget.h) promises, and reports each breach:
// - a transfer ends by its deadline: the deadline of its peer's transfers,
//   worked out here from the bounds' numbers (never asked of the host's own
//   clock, which would agree with any fault of it), runs out when its
//   transfers had no packet acked for the first time for a while: each such
//   packet, as the host tells (never more than its peer's Acks named, and
//   one Complete each; an index names another packet once the transfer's
//   data packets go in the other size), gives back a quarter of the limit;
//   an incoming transfer's when it holds more than it ever held;
// - a transfer sends at most its budget;
// - a message is delivered at most once while its key is kept: a second
//   delivery is a breach unless the key may have gone to make room (its
//   source host's bound of messages taken in since; or, with the total's
//   taken in, the key as old as the retention, twice the longest
//   no-progress limit, or its source holding another to be two ahead of a
//   newcomer), or its keys' generations may have changed twice (135 s apart);
// - a packet a receiver acknowledged stays held while its transfer lives
//   under the same attempt;
// - a step takes at most so many datagrams, however many wait.
//
//   TCheckedLink link([](const std::string& breach) { ... });
//   link.Send(true, 100000);
//   link.Round(0.01, TLinkFaults{0.1, 0.05, 0});
//   link.Finish();

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "library/cpp/pakrel/v6/testing/fake_link.h"

namespace NPakrelTesting {
    // Transfer keys in some order, for maps.
    struct TKeyOrder {
        bool operator()(const NPakrel::TTransferKey& a, const NPakrel::TTransferKey& b) const noexcept {
            return std::tie(a.Address.Prefix, a.Address.InterfaceId, a.Address.ScopeId, a.Address.Port, a.Id) <
                   std::tie(b.Address.Prefix, b.Address.InterfaceId, b.Address.ScopeId, b.Address.Port, b.Id);
        }
    };

    // A no-progress deadline as the budget states it: it runs from its start,
    // and each packet taken for the first time gives back a quarter of the
    // limit, never past the limit.
    struct TDeadline {
        double Limit = 0;
        double Left = 0;  // seconds left at At
        double At = 0;

        void Start(double limit, double now) {
            Limit = Left = limit;
            At = now;
        }
        void Progress(double now, ui64 packets) {
            Left = std::min(Limit, Left - (now - At) + static_cast<double>(packets) * Limit / 4);
            At = now;
        }
        double End() const { return At + Left; }
    };

    struct TLinkFaults {
        double Loss = 0;      // of each datagram between the hosts
        double HoldBack = 0;  // kept for one to three rounds
        double Duplicate = 0;
    };

    class TCheckedLink {
    public:
        using TBreach = std::function<void(const std::string&)>;

        // Hosts with `bounds`; `seed` draws the faults.
        explicit TCheckedLink(TBreach breach, ui32 seed = 1, NPakrel::NPrivate::THostBounds bounds = {})
            : TCheckedLink(std::move(breach), seed, bounds, bounds, bounds) {}

        // Hosts made with bounds of their own, which the checks hold to
        // `bounds` all the same: a fault for the checks to find.
        TCheckedLink(TBreach breach, ui32 seed, NPakrel::NPrivate::THostBounds bounds,
                     NPakrel::NPrivate::THostBounds senderBounds, NPakrel::NPrivate::THostBounds receiverBounds)
            : Bounds(bounds)
            , Breach_([this, breach = std::move(breach)](const std::string& what) {
                Stopped_ = true;
                breach(what);
            })
            , Random_(seed) {
            Link.Sender = NPakrel::NPrivate::CreateUdpHost(
                Link.SenderSocket.Get(), [this] { return Link.Now; }, senderBounds);
            Link.Receiver = NPakrel::NPrivate::CreateUdpHost(
                Link.ReceiverSocket.Get(), [this] { return Link.Now; }, receiverBounds);
        }

        const NPakrel::NPrivate::THostBounds Bounds;
        TFakeLink Link;
        // Sees every datagram a host sends (its index), as it goes.
        std::function<void(int, const std::string&)> Seen;

        // How often the message of the sending host's transfer `id` (or the
        // receiving one's) was delivered.
        int Deliveries(bool fromSender, int id) const {
            auto it = Deliveries_.find({fromSender ? 0 : 1, id});
            return it == Deliveries_.end() ? 0 : it->second;
        }

        // Starts a message of `size` bytes from the sending host (or the
        // receiving one) to the other; its transfer id.
        int Send(bool fromSender, size_t size) {
            const int from = fromSender ? 0 : 1;
            TTransfer t;
            t.From = from;
            t.Text = Pattern(size, static_cast<ui32>(Transfers_.size() + 1));
            t.MessageId = CreateGuid();
            t.Id = SendText(*Host(from), Peer(1 - from), t.Text, 1, &t.MessageId);
            if (Open(from) == 0) {
                PeerDeadline_[from].Start(Bounds.MaxStall, Link.Now);
            }
            Transfers_.push_back(t);
            return t.Id;
        }

        // A round of `dt`: each host not paused steps, and what it sent to
        // the other goes through `faults` (or is lost, when `deliver` says so
        // for its direction); then the checks.
        void Round(double dt, const TLinkFaults& faults = {}, bool pauseSender = false, bool pauseReceiver = false,
                   bool deliverToReceiver = true, bool deliverToSender = true) {
            Link.Now += dt;
            const bool paused[2] = {pauseSender, pauseReceiver};
            for (int h = 0; h < 2; ++h) {
                if (!paused[h]) {
                    StepHost(h);
                }
            }
            const bool deliver[2] = {deliverToReceiver, deliverToSender};
            for (int h = 0; h < 2; ++h) {
                for (TSentDatagram& d : Socket(h).TakeSent()) {
                    Route(h, std::move(d), deliver[h] ? faults : TLinkFaults{1, 0, 0});
                }
            }
            ReleaseHeld();
            Check();
        }

        // A datagram (from byte 4 on) to one host, as from the other or from `source`.
        void Forge(bool toReceiver, const std::string& body, const sockaddr_in6* source = nullptr) {
            const int to = toReceiver ? 1 : 0;
            const sockaddr_in6& from = source ? *source : Address(1 - to);
            const std::string d = std::string(4, '\0') + body;
            Socket(to).Feed(d, from);
            Observe(to, d, from);
        }

        // `count` copies of a datagram (from byte 4 on) to one host from `source`.
        void Flood(bool toReceiver, const std::string& body, const sockaddr_in6& source, size_t count) {
            const int to = toReceiver ? 1 : 0;
            const std::string d = std::string(4, '\0') + body;
            Socket(to).Flood(d, source, count);
            Observe(to, d, source);  // its copies tell the checks nothing more
        }

        // Honest rounds until every transfer has its result and neither host
        // holds a transfer; a breach when they outlast their deadlines (the
        // last incoming one at most ReceivingStall after the last outgoing
        // one ended).
        void Finish() {
            double outgoingEnded = -1;
            for (;;) {
                const bool outgoing = Open(0) + Open(1) > 0 || Stats(0).OutTransfers + Stats(1).OutTransfers > 0;
                if (!outgoing && outgoingEnded < 0) {
                    outgoingEnded = Link.Now;
                }
                if (!outgoing && Stats(0).InTransfers + Stats(1).InTransfers == 0) {
                    return;
                }
                if (outgoingEnded >= 0 && Link.Now > outgoingEnded + Bounds.ReceivingStall + 1) {
                    Breach_("an incoming transfer outlived its deadline after every outgoing one ended");
                    return;
                }
                if (Stopped_) {
                    return;  // a breach was told: what follows from it would only repeat it
                }
                Round(0.1);
            }
        }

    private:
        struct TTransfer {
            int From = 0;
            int Id = 0;
            TString Text;
            TGUID MessageId;
            bool Ended = false;
            ui64 SentBytes = 0;
            // The size its data packets last went in, and what Acks named
            // in each size.
            int Size = 0;
            std::set<std::pair<int, i32>> EverAcked;
        };
        // What a receiver acknowledged of an incoming transfer.
        struct TAcknowledged {
            ui32 Attempt = 0;
            ui64 Serial = 0;
            std::set<i32> Indices;
        };
        // The deadline kept here of an incoming transfer: packets that make
        // it hold more than it ever held (as the host tells) give time back.
        struct TIncomingDeadline {
            ui64 Serial = 0;
            TDeadline Deadline;
            size_t MostHeld = 0;
        };

        NPakrel::IUdpHost* Host(int h) { return h == 0 ? Link.Sender.Get() : Link.Receiver.Get(); }
        TFakeSocket& Socket(int h) { return h == 0 ? *Link.SenderSocket : *Link.ReceiverSocket; }
        const sockaddr_in6& Address(int h) const { return h == 0 ? Link.SenderAddress : Link.ReceiverAddress; }
        NPakrel::TUdpAddress Peer(int h) const { return h == 0 ? Link.SenderPeer() : Link.ReceiverPeer(); }
        TPendingStats Stats(int h) {
            TPendingStats s;
            Host(h)->GetPendingStats(&s);
            return s;
        }
        int Open(int from) const {
            return static_cast<int>(std::count_if(Transfers_.begin(), Transfers_.end(), [from](const TTransfer& t) {
                return t.From == from && !t.Ended;
            }));
        }
        TTransfer* Find(int from, int id) {
            for (TTransfer& t : Transfers_) {
                if (t.From == from && t.Id == id) {
                    return &t;
                }
            }
            return nullptr;
        }

        void StepHost(int h) {
            // The host dates what it takes in at most 30 s after its last
            // step, however long it paused.
            const double taken = std::min(LastStep_[h] + 30, Link.Now);
            LastStep_[h] = Link.Now;
            const size_t queued = Socket(h).Queued();
            Host(h)->Step();
            const size_t datagrams = queued - Socket(h).Queued();
            if (datagrams > static_cast<size_t>(Bounds.ReceivesPerStep)) {
                Breach_("a step took " + std::to_string(datagrams) + " datagrams");
            }
            // What the host took in gives time back as it gave it the host.
            Collect(h, taken);
        }

        // Results, deliveries and the deadlines of what the host took in at `taken`.
        void Collect(int h, double taken) {
            TSendResult result;
            while (Host(h)->GetSendResult(&result)) {
                if (TTransfer* t = Find(h, result.TransferId)) {
                    t->Ended = true;
                }
            }
            while (THolder<TUdpRequest> got = Host(h)->NextRequest()) {
                Taken_[h] += 1;
                const NPakrel::TSourceHost source = NPakrel::HostOf(got->Address);
                const ui64 fromSource = ++TakenFrom_[h][{source.Prefix, source.InterfaceId}];
                for (const TTransfer& t : Transfers_) {
                    if (t.From == 1 - h && t.MessageId == got->Guid) {
                        Deliveries_[{t.From, t.Id}] += 1;
                        const auto [first, fresh] =
                            Delivered_.try_emplace(t.Id, TDelivery{Link.Now, Taken_[h], fromSource});
                        if (!fresh && !KeyMayHaveGone(h, first->second, fromSource)) {
                            Breach_("message " + std::to_string(t.Id) + " delivered twice");
                        }
                        if (Bytes(*got->Data) != t.Text) {
                            Breach_("message " + std::to_string(t.Id) + " delivered with other bytes");
                        }
                    }
                }
            }
            for (auto it = Incoming_[h].begin(); it != Incoming_[h].end();) {
                NPakrel::NPrivate::THeldPackets held;
                if (!NPakrel::NPrivate::HeldPackets(*Host(h), it->first.Address, it->first.Id, &held)) {
                    it = Incoming_[h].erase(it);
                    continue;
                }
                TIncomingDeadline& deadline = it->second;
                if (held.Indices.size() > held.MostHeld) {
                    Breach_("incoming transfer " + std::to_string(it->first.Id) + " holds more than it ever held");
                }
                if (held.Serial != deadline.Serial) {
                    deadline = TIncomingDeadline{held.Serial, {}, held.MostHeld};
                    deadline.Deadline.Start(Bounds.ReceivingStall, taken);
                } else if (held.MostHeld > deadline.MostHeld) {
                    deadline.Deadline.Progress(taken, held.MostHeld - deadline.MostHeld);
                    deadline.MostHeld = held.MostHeld;
                }
                if (deadline.Deadline.End() <= Link.Now - 0.001) {
                    Breach_("incoming transfer " + std::to_string(it->first.Id) + " outlived its deadline");
                }
                ++it;
            }
            const ui64 progressed = NPakrel::NPrivate::PeerProgress(*Host(h), Peer(1 - h));
            if (progressed > PeerProgressed_[h]) {
                PeerDeadline_[h].Progress(taken, progressed - PeerProgressed_[h]);
                PeerProgressed_[h] = progressed;
                ui64 named = 0;
                for (const TTransfer& t : Transfers_) {
                    named += t.From == h ? t.EverAcked.size() + 1 : 0;  // and a Complete
                }
                if (progressed > named) {
                    Breach_("host " + std::to_string(h) + " counted " + std::to_string(progressed) +
                            " packets acked for the first time, of " + std::to_string(named) + " its peer named");
                }
            }
            if (Open(h) == 0) {
                PeerProgressed_[h] = 0;
            } else if (PeerDeadline_[h].End() <= Link.Now - 0.001) {
                Breach_("a transfer of host " + std::to_string(h) + " outlived its deadline, at " +
                        std::to_string(Link.Now) + " s past " + std::to_string(PeerDeadline_[h].End()));
            }
        }

        // A datagram host `h` sent goes to the other (or is lost), and is seen on the way.
        void Route(int h, TSentDatagram d, const TLinkFaults& faults) {
            if (Seen) {
                Seen(h, d.Bytes);
            }
            if (d.Bytes.size() > 17 && NPakrel::IsDataPacket(d.Bytes[8])) {
                if (TTransfer* t = Find(h, Get<int>(d.Bytes, 4))) {
                    t->SentBytes += d.Bytes.size();
                    const ui64 budget = static_cast<ui64>(Bounds.SendFactor * static_cast<double>(t->Text.size())) +
                                        Bounds.SendAllowance;
                    if (t->SentBytes > budget) {
                        Breach_("transfer " + std::to_string(t->Id) + " sent " + std::to_string(t->SentBytes) +
                                " bytes, past its budget of " + std::to_string(budget));
                    }
                }
            }
            if (d.Bytes.size() > 13 && d.Bytes[8] == NPakrel::Ack) {
                Acknowledge(h, d);
            }
            if (memcmp(&d.To.sin6_addr, &Address(1 - h).sin6_addr, 16) != 0) {
                return;  // to a forged source: nobody there (a probe's reply goes to the port it names)
            }
            std::uniform_real_distribution<double> chance(0, 1);
            if (chance(Random_) < faults.Loss) {
                return;
            }
            const int copies = chance(Random_) < faults.Duplicate ? 2 : 1;
            for (int n = 0; n < copies; ++n) {
                if (chance(Random_) < faults.HoldBack) {
                    Held_.push_back({Rounds_ + 1 + static_cast<int>(Random_() % 3), 1 - h, d.Bytes});
                } else {
                    Deliver(1 - h, d.Bytes);
                }
            }
        }

        void Deliver(int to, const std::string& bytes) {
            Socket(to).Feed(bytes, Address(1 - to));
            Observe(to, bytes, Address(1 - to));
        }

        void ReleaseHeld() {
            Rounds_ += 1;
            std::vector<THeldBack> later;
            for (THeldBack& d : Held_) {
                if (d.Round <= Rounds_) {
                    Deliver(d.To, d.Bytes);
                } else {
                    later.push_back(std::move(d));
                }
            }
            Held_ = std::move(later);
        }

        // What a datagram on its way to host `to` may give it: Acks that name
        // its transfers' packets, data packets of incoming transfers.
        void Observe(int to, const std::string& d, const sockaddr_in6& from) {
            if (d.size() < 17) {
                return;
            }
            const int id = Get<int>(d, 4);
            const NPakrel::TUdpAddress source = NPakrel::FromSockAddr(reinterpret_cast<const sockaddr*>(&from));
            const bool fromPeer = memcmp(&from, &Address(1 - to), sizeof(from)) == 0;
            if (d[8] == NPakrel::Ack && fromPeer) {
                // The indices it names, which the host may count once each.
                if (TTransfer* t = Find(to, id)) {
                    const i32 most = static_cast<i32>(t->Text.size() / NPakrel::StandardPacketSize + 1);
                    ForEachAcked(d, [&](i32 index) {
                        if (index >= 0 && index < most) {
                            t->EverAcked.emplace(t->Size, index);
                        }
                    });
                }
            } else if (NPakrel::IsDataPacket(d[8])) {
                if (TTransfer* t = fromPeer ? Find(1 - to, id) : nullptr) {
                    t->Size = d[8] == NPakrel::DataJumbo || d[8] == NPakrel::ShmDataJumbo;
                }
                Incoming_[to].try_emplace(NPakrel::TTransferKey{source, id});  // watched from the step that takes it
            }
        }

        template <class F>
        static void ForEachAcked(const std::string& d, F&& each) {
            for (size_t at = NPakrel::AckHeaderSize; at + 8 <= d.size(); at += 8) {
                const i32 x = Get<i32>(d, at);
                const ui32 mask = Get<ui32>(d, at + 4);
                each(x);
                for (int k = 0; k < 32; ++k) {
                    if (mask >> k & 1) {
                        each(static_cast<i32>(static_cast<i64>(x) - 1 - k));
                    }
                }
            }
        }

        // An Ack host `h` sent: what it names is held until the message is whole.
        void Acknowledge(int h, const TSentDatagram& d) {
            const NPakrel::TTransferKey key{NPakrel::FromSockAddr(reinterpret_cast<const sockaddr*>(&d.To)),
                                            Get<int>(d.Bytes, 4)};
            NPakrel::NPrivate::THeldPackets held;
            if (!NPakrel::NPrivate::HeldPackets(*Host(h), key.Address, key.Id, &held)) {
                Breach_("an Ack of transfer " + std::to_string(key.Id) + ", which is not held");
                return;
            }
            TAcknowledged& acked = Acknowledged_[h][key];
            if (acked.Serial != held.Serial || acked.Attempt != held.Attempt) {
                acked = TAcknowledged{held.Attempt, held.Serial, {}};
            }
            ForEachAcked(d.Bytes, [&](i32 index) { acked.Indices.insert(index); });
        }

        void Check() {
            for (int h = 0; h < 2; ++h) {
                for (auto it = Acknowledged_[h].begin(); it != Acknowledged_[h].end();) {
                    NPakrel::NPrivate::THeldPackets held;
                    if (!NPakrel::NPrivate::HeldPackets(*Host(h), it->first.Address, it->first.Id, &held) ||
                        held.Serial != it->second.Serial || held.Attempt != it->second.Attempt) {
                        it = Acknowledged_[h].erase(it);  // whole, a new attempt, or ended
                        continue;
                    }
                    const std::set<i32> now(held.Indices.begin(), held.Indices.end());
                    for (i32 index : it->second.Indices) {
                        if (!now.contains(index)) {
                            Breach_("packet " + std::to_string(index) + " of transfer " + std::to_string(it->first.Id) +
                                    " dropped after it was acknowledged");
                        }
                    }
                    ++it;
                }
            }
        }

        // A real message's first delivery: when, and the host's count of
        // messages taken in with it.
        struct TDelivery {
            double At = 0;
            ui64 Taken = 0;
            ui64 FromSource = 0;  // of those, from the message's source host
        };

        // Whether host `h` may have let go of the key of a message first
        // delivered as `first`, now that it took in `fromSource` messages of
        // its source host (this copy too): to make room for a key of that
        // source past the bound per source; once the total is held (a key
        // that made room, and this copy, beyond it), as the oldest of all
        // when it is as old as the retention, or as the oldest of a source
        // that holds two more than a newcomer's, which takes another of its
        // own; or at the second change of its keys' generation, 135 s of
        // steps apart (summed in single precision: 5 s of margin).
        bool KeyMayHaveGone(int h, const TDelivery& first, ui64 fromSource) const {
            const bool full = Taken_[h] >= Bounds.CompletedTotal + 2;
            const bool old = Link.Now - first.At >= 2 * Bounds.MaxStall - 1;
            return fromSource - first.FromSource >= Bounds.CompletedPerSource + 1 ||
                   (full && (old || fromSource >= 3)) || Link.Now - first.At > 130;
        }

        struct THeldBack {
            int Round = 0;
            int To = 0;
            std::string Bytes;
        };

        TBreach Breach_;
        std::mt19937 Random_;
        std::vector<TTransfer> Transfers_;
        TDeadline PeerDeadline_[2];
        std::map<NPakrel::TTransferKey, TIncomingDeadline, TKeyOrder> Incoming_[2];
        std::map<NPakrel::TTransferKey, TAcknowledged, TKeyOrder> Acknowledged_[2];
        ui64 PeerProgressed_[2] = {0, 0};
        std::vector<THeldBack> Held_;
        // The real messages the hosts took in, by their sender's transfer id.
        std::map<int, TDelivery> Delivered_;
        std::map<std::pair<int, int>, int> Deliveries_;
        ui64 Taken_[2] = {0, 0};  // messages each host took in, forged ones too
        std::map<std::pair<ui64, ui64>, ui64> TakenFrom_[2];  // and of each source host
        int Rounds_ = 0;
        double LastStep_[2] = {100, 100};
        bool Stopped_ = false;
    };
}  // namespace NPakrelTesting

