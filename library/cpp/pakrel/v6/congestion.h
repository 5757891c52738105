#pragma once

// Congestion control of one peer of a Pakrel host: the window of packets in
// flight (delay- and loss-driven, with pacing padding and random jitter), the
// round-trip time and retransmission timeout, the packet size of the path
// (packet_size.h), and peer liveness (a port-unreachable tester after 0.5 s
// of silence, death after 90 s).
// Everything runs on the host's thread; the step length dt is given by the
// caller, so the rules can be driven without sleeping.

#include <atomic>

#include "library/cpp/pakrel/socket/socket.h"
#include "library/cpp/pakrel/v6/packet_size.h"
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
        // A packet left flight lost; the window pays for it only when the
        // loss tells of `congestion` (not a large packet on a packet size
        // still on probation, nor one a fall-back sends again).
        void OnPacketLost(bool congestion = true);
        // A large packet timed out at `now`: what the packet size asks
        // (packet_size.h), the window of before a black-hole episode kept,
        // and the loss counted as its size says.
        TPacketSize::ELoss OnLargeLost(double now);
        // The size fell back to standard packets: the window is what it was
        // before the episode's losses, which were the path's, not congestion.
        void FellBack() noexcept;
        void OnPacketAcked();
        void RegisterRtt(float sample);
        // The peer was heard from: silence 0, probe tester dropped.
        void MarkHeard();
        float GetTimeout() const noexcept;
        // The retransmission timeout of a transfer with large packets: no
        // shorter, on a packet size on probation, than the answer that
        // raised it took.
        float GetLargeTimeout() const noexcept {
            return std::max(GetTimeout(), static_cast<float>(PacketSize.ProbationTimeout()));
        }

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
        TPacketSize PacketSize;
        // The window when the black-hole episode under way began (0: none).
        float EpisodeWindow = 0;
        TIntrusivePtr<TLameMTUDiscovery> MTUDiscovery;
        TIntrusivePtr<TPeerQueueStats> Stats;
    };
}  // namespace NPakrel
