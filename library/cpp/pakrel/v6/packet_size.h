#pragma once

// The packet size of one peer's path, and every rule that moves it.
//
// The size rises to jumbo only on the answer to an 8900-byte Probe of ours:
// a ProbeReply counts within AnswerTime of the last Probe sent to the peer,
// and once (anyone may send one in the peer's name, and it carries nothing
// of the Probe). A raise is on probation until a large data packet of ours
// (more data than a standard packet holds) is acknowledged: meanwhile large
// packets go one at a time, and the first of them that times out makes the
// size standard again, its loss no sign of congestion. So a forged reply
// costs one packet's timeout, never the window (an Ack names its transfer's
// id, which nobody off the path knows).
//
// A confirmed size falls to standard when the path stops carrying jumbo
// datagrams: BlackHoleRounds rounds of large packets timed out, none
// acknowledged meanwhile, each round a retransmission timeout at least after
// the one before, and each counted only once the peer showed itself alive
// by something small within it (a small data packet of ours acknowledged, or
// the small Probe that the round's start sends, answered). A black hole
// still carries small datagrams; a peer that stalls or is gone answers
// nothing, and costs no fall-back. From the SuspectRounds-th round on, a
// large packet goes only while nothing else is in flight to the peer.
// It falls to standard also when the first discovery gets no answer.
// After a fall, jumbo packets are offered again on the raise schedule, only
// while the host sends to the peer.
//
// 8900-byte Probes cost a path at most a tenth of the data sent on it to
// the peer (the first is free): on a slow path they would fill it, and what
// is due waits behind them (a Probe takes 3 s of a 3 KB/s path), while the
// data the window lets go is what the path takes.
//
//   TPacketSize size;
//   size.ProbeSent(now, true);
//   if (size.ProbeAnswered(now + rtt)) { /* size.Get() == JumboPacketSize, Provisional() */ }

#include <algorithm>
#include <limits>

#include "library/cpp/pakrel/v6/datagram.h"

namespace NPakrel {
    // When a peer whose packets fell back to standard ones is offered jumbo
    // ones again: one 8900-byte Probe each time, while the host sends to it.
    // A lost Probe looks the same whether the path drops jumbo datagrams or
    // the peer's answers to our host were used up by Probes forged in our
    // name, so the cap is both how long a flood's effect outlasts it and how
    // often a path without jumbo datagrams pays for a Probe: 4 s, about
    // 2 KB/s while sending to it and nothing while idle (a raise timer of the
    // usual 600 s would let a flood's effect outlast it by as long). The
    // first retries come sooner, 1 s and 3 s after the fall-back, for a
    // discovery that lost its Probes to a short burst.
    class TPacketSizeRaise {
    public:
        static constexpr double FirstDelay = 1;
        static constexpr double MostDelay = 4;

        // The size fell back at `now`: the first retry is due FirstDelay later.
        void Start(double now) noexcept {
            Delay_ = FirstDelay;
            Due_ = now + Delay_;
        }
        // The size fell back at `now` from a raise that no data confirmed:
        // the schedule goes on where it was, so that replies forged during
        // its Probes lift the size once a MostDelay at most.
        void Resume(double now) noexcept { Due_ = now + Delay_; }
        // Whether a Probe goes at `now`; yes arms the next one, after twice
        // the last delay and at most MostDelay.
        bool Take(double now) noexcept {
            if (now < Due_) {
                return false;
            }
            Delay_ = std::min(2 * Delay_, MostDelay);
            Due_ = now + Delay_;
            return true;
        }
        // When the next Probe is due (infinity before Start).
        double Due() const noexcept { return Due_; }

    private:
        double Delay_ = FirstDelay;
        double Due_ = std::numeric_limits<double>::infinity();
    };

    class TPacketSize {
    public:
        // How long after a Probe its answer is taken.
        static constexpr double AnswerTime = 1;
        // What tells a path that stopped carrying jumbo datagrams from loss:
        // ordinary loss leaves some large packet, or its copy sent again
        // after a timeout, acknowledged; one lost Ack makes a round of
        // timeouts, whose copies are then acknowledged. The last large
        // packet of a transfer, alone in flight, is lost with its Ack or
        // itself (10 % of the time at 5 % loss each way) 8 times in a row
        // one time in 10^8. Counted in rounds, not seconds: a second is
        // hundreds of timeouts on a short path.
        static constexpr int BlackHoleRounds = 8;
        static constexpr int SuspectRounds = 2;

        // What a large packet's timeout asks of the host.
        enum class ELoss {
            None,        // nothing
            Round,       // a round began: a small Probe tells whether the peer is alive
            FirstRound,  // the same, and the first of an episode: the window of now is the one to give back
        };

        // The part of the data sent to the peer that 8900-byte Probes may
        // cost.
        static constexpr double ProbeShare = 0.1;

        // 0 while unknown, else StandardPacketSize or JumboPacketSize.
        int Get() const noexcept { return Size_; }

        // Whether an 8900-byte Probe may go now (ProbeShare).
        bool MayProbe() const noexcept { return ProbeCredit_ >= MaxDatagramSize; }
        // A data datagram of `bytes` went to the peer.
        void DataSent(ui64 bytes) noexcept {
            ProbeCredit_ = std::min(ProbeCredit_ + static_cast<double>(bytes) * ProbeShare,
                                    static_cast<double>(MaxDatagramSize));
        }

        // The discovery got no answer in its time: standard packets from now.
        void DiscoveryFailed(double now) noexcept {
            Size_ = StandardPacketSize;
            Raise_.Start(now);
        }

        // A Probe went to the peer at `now`: 8900 bytes when `jumbo`, else 13.
        void ProbeSent(double now, bool jumbo) noexcept {
            if (jumbo && (!AnswerJumbo_ || now > AnswerUntil_)) {
                FirstAsked_ = now;  // a new series: the first of a discovery, or a lone one
            }
            if (jumbo) {
                ProbeCredit_ -= MaxDatagramSize;
            }
            AnswerUntil_ = now + AnswerTime;
            AnswerJumbo_ = jumbo;
        }
        // A ProbeReply came at `now`: whether it answers a Probe of ours
        // (false: it changes nothing). An answer to an 8900-byte Probe makes
        // the size jumbo, on probation; one to a small Probe shows the peer
        // alive (Alive).
        bool ProbeAnswered(double now) noexcept;

        // Whether a data packet with `bytes` of data is a large one, which
        // only a path that carries jumbo datagrams carries.
        static bool IsLarge(int bytes) noexcept { return bytes > StandardPacketSize; }
        // A copy of a large data packet that we sent was acknowledged: the
        // path carries them.
        void LargeAcked() noexcept {
            ForgetRounds();
            Confirmed_ = true;
        }
        // The peer showed itself alive by something small: a copy of a
        // small data packet that we sent was acknowledged, or a small Probe
        // answered. The round under way counts.
        void Alive() noexcept {
            if (Pending_) {
                Pending_ = false;
                Rounds_ += 1;
            }
        }
        // A large data packet timed out at `now`, with `timeout` the path's
        // retransmission timeout: on probation the size falls at the next
        // look; else a timeout at least `timeout` after the last round's
        // start begins a round, which counts once the peer shows itself
        // alive before the next begins.
        ELoss LargeLost(double now, double timeout) noexcept;
        // Whether the size is jumbo and no large packet was acknowledged
        // since it rose: the loss of a large packet is then no sign of
        // congestion.
        bool Provisional() const noexcept { return Size_ == JumboPacketSize && !Confirmed_; }
        // How long a large packet waits for its Ack at least, on probation:
        // as long as the answer that raised the size took after the first
        // Probe of its series (a path's round trip, which may be longer than
        // a timeout of a path whose round trip is not measured yet).
        double ProbationTimeout() const noexcept { return Provisional() ? AnswerDelay_ : 0; }
        // Whether large packets go one at a time: on probation, and from
        // the SuspectRounds-th round on.
        bool OneAtATime() const noexcept {
            return Size_ == JumboPacketSize && (!Confirmed_ || Rounds_ >= SuspectRounds);
        }
        // Whether the size stopped being jumbo by `now` (on probation a
        // large packet timed out; else BlackHoleRounds rounds counted); yes
        // makes it standard.
        bool FellIntoBlackHole(double now) noexcept;

        // Whether a Probe for jumbo packets goes at `now` (the size is
        // standard, the raise schedule says so and MayProbe).
        bool RaiseDue(double now) noexcept { return Size_ == StandardPacketSize && MayProbe() && Raise_.Take(now); }
        // When the next such Probe is due (infinity while none is, or until
        // data sent makes room for one).
        double RaiseAt() const noexcept {
            return Size_ == StandardPacketSize && MayProbe() ? Raise_.Due() : std::numeric_limits<double>::infinity();
        }

    private:
        void ForgetRounds() noexcept {
            ProvisionalLost_ = false;
            Rounds_ = 0;
            Pending_ = false;
            RoundStart_ = -std::numeric_limits<double>::infinity();
        }

        int Size_ = 0;
        TPacketSizeRaise Raise_;
        double AnswerUntil_ = -std::numeric_limits<double>::infinity();
        bool AnswerJumbo_ = false;
        // The first 8900-byte Probe of the series under way, and how long
        // the answer that raised the size took after it.
        double FirstAsked_ = 0;
        double AnswerDelay_ = 0;
        // The bytes of 8900-byte Probes that may still go: ProbeShare of
        // the data sent, one Probe's worth at most.
        double ProbeCredit_ = MaxDatagramSize;
        // Since the last large packet acknowledged: the rounds counted, when
        // the last began, and whether it waits for a sign of life.
        int Rounds_ = 0;
        double RoundStart_ = -std::numeric_limits<double>::infinity();
        bool Pending_ = false;
        // A large packet was acknowledged since the size became jumbo.
        bool Confirmed_ = false;
        // A large packet timed out on probation, none acknowledged since.
        bool ProvisionalLost_ = false;
    };
}  // namespace NPakrel
