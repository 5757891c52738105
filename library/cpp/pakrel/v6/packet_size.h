#pragma once

// The packet size of one peer's path, and every rule that moves it.
//
// The size rises to jumbo only on the answer to an 8900-byte Probe of ours:
// a ProbeReply counts within AnswerTime of the last Probe sent to the peer,
// and once (anyone may send one in the peer's name, and it carries nothing
// of the Probe). It falls to standard when the first discovery gets no
// answer, and when the path stops carrying jumbo datagrams: large data
// packets (more data than a standard packet holds) timed out in
// BlackHoleRounds retransmission timeouts in a row, none acknowledged
// meanwhile. From the SuspectRounds-th such timeout on, a large packet goes
// only while nothing else is in flight to the peer, so that what the
// rounds cost stays far within a transfer's send budget.
// After a fall, jumbo packets are offered again on the raise schedule, only
// while the host sends to the peer.
//
//   TPacketSize size;
//   size.ProbeSent(now, true);
//   if (size.ProbeAnswered(now + rtt)) { /* size.Get() == JumboPacketSize */ }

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
        // one time in 10^8. Counted in timeouts, not seconds: a second is
        // hundreds of timeouts on a short path.
        static constexpr int BlackHoleRounds = 8;
        static constexpr int SuspectRounds = 2;

        // 0 while unknown, else StandardPacketSize or JumboPacketSize.
        int Get() const noexcept { return Size_; }

        // The discovery got no answer in its time: standard packets from now.
        void DiscoveryFailed(double now) noexcept {
            Size_ = StandardPacketSize;
            Raise_.Start(now);
        }

        // A Probe went to the peer at `now`: 8900 bytes when `jumbo`, else 13.
        void ProbeSent(double now, bool jumbo) noexcept {
            AnswerUntil_ = now + AnswerTime;
            AnswerJumbo_ = jumbo;
        }
        // A ProbeReply came at `now`: whether it answers a Probe of ours
        // (false: it changes nothing). An answer to an 8900-byte Probe makes
        // the size jumbo.
        bool ProbeAnswered(double now) noexcept;

        // Whether a data packet with `bytes` of data is a large one, which
        // only a path that carries jumbo datagrams carries.
        static bool IsLarge(int bytes) noexcept { return bytes > StandardPacketSize; }
        // A copy of a large data packet that we sent was acknowledged.
        void LargeAcked() noexcept {
            ForgetRounds();
            Confirmed_ = true;
        }
        // A large data packet timed out at `now`, with `timeout` the path's
        // retransmission timeout: losses less than a timeout apart make one
        // round.
        void LargeLost(double now, double timeout) noexcept {
            if (now - LastRound_ >= timeout) {
                Rounds_ += 1;
                LastRound_ = now;
            }
        }
        // Whether large packets go one at a time (SuspectRounds).
        bool Suspect() const noexcept { return Size_ == JumboPacketSize && Rounds_ >= SuspectRounds; }
        // Whether the path stopped carrying jumbo datagrams by `now`; yes
        // makes the size standard.
        bool FellIntoBlackHole(double now) noexcept;

        // Whether a Probe for jumbo packets goes at `now` (the size is
        // standard and the raise schedule says so).
        bool RaiseDue(double now) noexcept { return Size_ == StandardPacketSize && Raise_.Take(now); }
        // When the next such Probe is due (infinity while none is).
        double RaiseAt() const noexcept {
            return Size_ == StandardPacketSize ? Raise_.Due() : std::numeric_limits<double>::infinity();
        }

    private:
        int Size_ = 0;
        TPacketSizeRaise Raise_;
        double AnswerUntil_ = -std::numeric_limits<double>::infinity();
        bool AnswerJumbo_ = false;
        void ForgetRounds() noexcept {
            Rounds_ = 0;
            LastRound_ = -std::numeric_limits<double>::infinity();
        }

        // Since the last large packet acknowledged: the rounds of timeouts,
        // and when the last began.
        int Rounds_ = 0;
        double LastRound_ = -std::numeric_limits<double>::infinity();
        // A large packet was acknowledged since the size became jumbo.
        bool Confirmed_ = false;
    };
}  // namespace NPakrel
