#pragma once

// Congestion control of one peer of a Pakrel host: the window of packets in
// flight (delay- and loss-driven, with pacing padding and random jitter), the
// round-trip time and retransmission timeout, the packet size found by MTU
// discovery (and tried again after a fall-back), and peer liveness (a
// port-unreachable tester after 0.5 s of silence, death after 90 s).
// Everything runs on the host's thread; the step length dt is given by the
// caller, so the rules can be driven without sleeping.

#include <algorithm>
#include <atomic>
#include <limits>

#include "library/cpp/pakrel/socket/socket.h"
#include "library/cpp/pakrel/v6/udp_address.h"
#include "util/generic/refcount.h"
#include "util/system/spinlock.h"

namespace NPakrel {
    // Time since last receive of a dead peer.
    constexpr double DeadPeerSilence = 1000000;

    // The process-wide random sequence: seed × 279470273 mod 4294967291.
    ui32 NextRandom() noexcept;

    class IPeerQueueStats: public TThrRefBase {
    public:
        virtual int GetTransferCount() const = 0;
    };

    class TPeerQueueStats: public IPeerQueueStats {
    public:
        int GetTransferCount() const override { return Count.load(std::memory_order_relaxed); }
        std::atomic<int> Count{0};
    };

    struct TLameMTUDiscovery: public TThrRefBase {
        float Elapsed = 0;
        float ProbeTimer = 0;
        int ProbeOutstanding = 0;
    };

    // When a peer whose discovery fell back to standard packets is offered
    // jumbo ones again: one 8900-byte Probe each time, while the host sends
    // to it. A lost Probe looks the same whether the path drops jumbo
    // datagrams or the peer's answers to our host were used up by Probes
    // forged in our name, so the cap is both how long a flood's effect
    // outlasts it and how often a path without jumbo datagrams pays for a
    // Probe: 4 s, about 2 KB/s while sending to it and nothing while idle
    // (a raise timer of the usual 600 s would let a flood's effect outlast
    // it by as long). The first retries come sooner, 1 s and 3 s after the
    // fall-back, for a discovery that lost its Probes to a short burst.
    class TPacketSizeRaise {
    public:
        static constexpr double FirstDelay = 1;
        static constexpr double MostDelay = 4;

        // The discovery fell back at `now`: the first retry is due FirstDelay later.
        void Start(double now) noexcept {
            Delay_ = FirstDelay;
            Due_ = now + Delay_;
        }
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

    // Probes a silent peer through a connected socket of its own, which sees
    // the ICMP port-unreachable that a closed port answers.
    class TPortUnreachableTester: public TThrRefBase {
    public:
        TPortUnreachableTester();
        ~TPortUnreachableTester() override;

        bool IsOpen() const noexcept { return Socket_->IsValid(); }
        void Connect(const TUdpAddress& address);
        // Whether the socket holds a pending ECONNREFUSED (reading it clears it).
        bool IsRefused();
        void SendProbe();

        float SinceProbe = 0;
        bool Connected = false;

        // Testers whose socket is open, in the whole process; at most 256 are made.
        static std::atomic<i64> Count;

    private:
        TIntrusivePtr<NPakrelSocket::ISocket> Socket_;
        int LocalPort_ = 0;
    };

    class TCongestionControl: public TThrRefBase {
    public:
        ~TCongestionControl() override;

        // Once per host step for an active peer; false when the peer is dead.
        bool Step(const TUdpAddress& address, float& maxWait, float dt);
        void OnPacketLost();
        void OnPacketAcked();
        void RegisterRtt(float sample);
        // The peer was heard from: silence 0, probe tester dropped.
        void MarkHeard();
        void SetPacketSize(int size) noexcept { PacketSize = size; }
        float GetTimeout() const noexcept;
        bool IsDead() const noexcept { return TimeSinceLastRecv >= DeadPeerSilence; }

        void AddTransfer(int delta) noexcept;
        void AttachStats(TIntrusivePtr<TPeerQueueStats> stats) noexcept;

        float Window = 3.0f;
        float InFlight = 0;
        float FailRate = 0;
        bool WindowLimited = false;
        bool AllSent = false;
        float Rtt = 0.24f;
        float RttSquare = 0.0576f;
        float SampleCount = 0;
        double TimeSinceLastRecv = 0;
        TSpinLock ProbeLock;
        TIntrusivePtr<TPortUnreachableTester> ProbeTester;
        int Transfers = 0;
        float RecentRtt = 0;
        int RiseCount = 0;
        float Jitter = 0;
        float JitterTimer = 0;
        float SendTokens = 10000.0f;
        double SinceDecrease = 0;
        float Padding = 0;
        int PacketSize = 0;
        TIntrusivePtr<TLameMTUDiscovery> MTUDiscovery;
        // Runs while PacketSize is the standard one that a failed discovery set.
        TPacketSizeRaise Raise;
        TIntrusivePtr<TPeerQueueStats> Stats;
    };
}  // namespace NPakrel
