#include "library/cpp/pakrel/v6/packet_size.h"

namespace NPakrel {
    bool TPacketSize::ProbeAnswered(double now) noexcept {
        if (now > AnswerUntil_) {
            return false;
        }
        AnswerUntil_ = -std::numeric_limits<double>::infinity();
        if (!AnswerJumbo_) {
            Alive();
        } else if (Size_ != JumboPacketSize) {
            Size_ = JumboPacketSize;
            AnswerDelay_ = now - FirstAsked_;
            // Large packets count from here: what went before was standard.
            ForgetRounds();
            Confirmed_ = false;
        }
        return true;
    }

    TPacketSize::ELoss TPacketSize::LargeLost(double now, double timeout) noexcept {
        if (Size_ != JumboPacketSize) {
            return ELoss::None;
        }
        if (!Confirmed_) {
            ProvisionalLost_ = true;
            return ELoss::None;
        }
        if (now - RoundStart_ < timeout) {
            return ELoss::None;
        }
        const bool first = Rounds_ == 0 && !Pending_;
        RoundStart_ = now;
        Pending_ = true;
        return first ? ELoss::FirstRound : ELoss::Round;
    }

    bool TPacketSize::FellIntoBlackHole(double now) noexcept {
        if (Size_ != JumboPacketSize || (!ProvisionalLost_ && Rounds_ < BlackHoleRounds)) {
            return false;
        }
        Size_ = StandardPacketSize;
        ForgetRounds();
        // A path that carried jumbo packets changed: offered them again soon.
        // A raise that no data confirmed (an answer forged during a Probe)
        // does not start the schedule over.
        if (Confirmed_) {
            Raise_.Start(now);
        } else {
            Raise_.Resume(now);
        }
        Confirmed_ = false;
        return true;
    }
}  // namespace NPakrel
