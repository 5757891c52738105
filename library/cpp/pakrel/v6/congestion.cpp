/*
 * Runs per-peer congestion control. Step is called once per host step with the elapsed dt. It
 * drains or sets pacing padding, refreshes jitter and keeps the window at least the round-trip
 * time. It also ages silence: after 0.5 s it probes with a connected TPortUnreachableTester, and
 * it declares the peer dead at a refusal or after 90 s. The loss, ack and RTT callbacks shrink or
 * grow Window, update FailRate and smooth Rtt. Spinlock-guarded testers are shared only through
 * ProbeTester.
 */
#include "library/cpp/pakrel/v6/congestion.h"

#include <errno.h>
#include <math.h>

#include <algorithm>

#include "util/network/init.h"
#include "util/system/cyclecount.h"

namespace NPakrel {
    namespace {
        // Runs during static initialisation, so networking is initialised before the first socket,
        // and the sequence starts from the cycle counter.
        ui32 SeedAtLoad() noexcept {
            NetworkInitInstance();
            return static_cast<ui32>(GetCycleCount());
        }

        // Several hosts draw from it at once: an atomic word, not a plain one.
        std::atomic<ui32> RandomSeed{SeedAtLoad()};
    }  // namespace

    ui32 NextRandom() noexcept {
        ui32 seed = RandomSeed.load(std::memory_order_relaxed);
        ui32 next;
        // If another thread changed the seed, compare_exchange_weak reloads it into seed and the
        // next value is recomputed from it.
        do {
            next = static_cast<ui32>((static_cast<ui64>(seed) * 279470273u) % 4294967291u);
        } while (!RandomSeed.compare_exchange_weak(seed, next, std::memory_order_relaxed));
        return next;
    }

    std::atomic<i64> TPortUnreachableTester::Count{0};

    TPortUnreachableTester::TPortUnreachableTester()
        : Socket_(NPakrelSocket::CreatePakrelSocket()) {
        // Count rises only for a socket that opened, and the destructor lowers it only for a valid
        // socket, so the two stay paired.
        if (Socket_->Open(0) == 0) {
            LocalPort_ = Socket_->GetNetworkOrderPort();
            Count.fetch_add(1);
        }
    }

    TPortUnreachableTester::~TPortUnreachableTester() {
        if (Socket_->IsValid()) {
            Count.fetch_sub(1);
        }
    }

    void TPortUnreachableTester::Connect(const TUdpAddress& address) {
        sockaddr_in6 to;
        ToSockAddr(&to, address);
        const int result = Socket_->Connect(reinterpret_cast<sockaddr*>(&to), sizeof(to));
        // Only a connect that fails with a network or host unreachable error marks the tester
        // unconnected; other errors leave Connected true.
        Connected = !(result != 0 && (errno == ENETUNREACH || errno == EHOSTUNREACH));
        SinceProbe = 0;
    }

    bool TPortUnreachableTester::IsRefused() {
        int error = 0;
        socklen_t len = sizeof(error);
        return Socket_->GetSockOpt(SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == ECONNREFUSED;
    }

    void TPortUnreachableTester::SendProbe() {
        msghdr msg = {};
        // The message header is empty, so the probe carries no data.
        Socket_->SendMsg(&msg, 0, 0);
    }

    TCongestionControl::~TCongestionControl() = default;

    float TCongestionControl::GetTimeout() const noexcept {
        // The deviation is sqrt(|Rtt² − RttSquare|). With the defaults this is 0, so the floor
        // max(0.05·0.24, 0.001) = 0.012 gives 0.24 + 0.036 = 0.276.
        const float deviation = sqrtf(fabsf(Rtt * Rtt - RttSquare));
        return Rtt + 3 * std::max(deviation, std::max(0.05f * Rtt, 0.001f));
    }

    void TCongestionControl::AddTransfer(int delta) noexcept {
        Transfers += delta;
        if (Stats) {
            Stats->Count.store(Transfers, std::memory_order_relaxed);
        }
    }

    void TCongestionControl::AttachStats(TIntrusivePtr<TPeerQueueStats> stats) noexcept {
        Stats = std::move(stats);
        if (Stats) {
            Stats->Count.store(Transfers, std::memory_order_relaxed);
        }
    }

    void TCongestionControl::MarkHeard() {
        TimeSinceLastRecv = 0;
        TSpinLockGuard guard(ProbeLock);
        ProbeTester = nullptr;
    }

    bool TCongestionControl::Step(const TUdpAddress& address, float& maxWait, float dt) {
        if (WindowLimited) {
            // Padding drains at Window/RecentRtt per second; for example, Window 10, RecentRtt 0.1
            // and dt 0.01 take off 1. At a window of 3 or less it is cleared.
            if (Padding > 0) {
                if (Window <= 3) {
                    Padding = 0;
                }
                const float r = RecentRtt == 0 ? 0.24f : RecentRtt;
                Padding = std::max(Padding - Window / r * dt, 0.0f);
                maxWait = std::min(maxWait, 0.001f);
            }
        } else if (RecentRtt > 0.002f) {
            // When not window-limited, padding holds back whatever the window leaves beyond
            // InFlight plus three packets.
            Padding = std::max(Window - InFlight - 3, Padding);
        }

        JitterTimer += dt;
        if (JitterTimer > Rtt) {
            // n counts the whole round trips that passed; the jitter is the low ten bits of a
            // random value scaled down and divided by n.
            const float n = truncf(JitterTimer / Rtt);
            JitterTimer -= Rtt * n;
            const ui32 v = NextRandom();
            Jitter = static_cast<float>(v & 0x3ff) * 0.0009775171f / n;
        }

        SendTokens = 10000.0f;
        if (Rtt > Window) {
            Window = std::max(Rtt, 0.01f);
            Padding = 0;
        }
        SinceDecrease += dt;

        // Silence ages only while something is in flight or queued.
        if (InFlight > 0 || WindowLimited || AllSent) {
            TimeSinceLastRecv += dt;
            if (TimeSinceLastRecv > 0.5) {
                if (TimeSinceLastRecv < 10) {
                    TIntrusivePtr<TPortUnreachableTester> tester;
                    bool tested = true;
                    {
                        TSpinLockGuard guard(ProbeLock);
                        tester = ProbeTester;
                        if (!tester) {
                            // No more than 256 testers exist in the process; beyond that, the peer
                            // can only die of the 90 s silence.
                            if (TPortUnreachableTester::Count.load() > 255) {
                                tested = false;
                            } else {
                                tester = MakeIntrusive<TPortUnreachableTester>();
                                ProbeTester = tester;
                                if (tester->IsOpen()) {
                                    tester->Connect(address);
                                } else {
                                    ProbeTester = nullptr;
                                }
                            }
                        }
                    }
                    if (tested) {
                        if (!tester->Connected || tester->IsRefused()) {
                            TimeSinceLastRecv = DeadPeerSilence;
                            return false;
                        }
                        tester->SinceProbe += dt;
                        if (tester->SinceProbe > 0.5f) {
                            tester->SinceProbe = 0;
                            tester->SendProbe();
                        }
                    }
                } else {
                    // After 10 s the tester is dropped and only the 90 s rule remains.
                    TSpinLockGuard guard(ProbeLock);
                    ProbeTester = nullptr;
                }
            }
            if (TimeSinceLastRecv > 90) {
                TimeSinceLastRecv = DeadPeerSilence;
                return false;
            }
        }
        // These flags hold for one step only; the caller must set them again before each Step.
        WindowLimited = AllSent = false;

        if (MTUDiscovery) {
            MTUDiscovery->Elapsed += dt;
            MTUDiscovery->ProbeTimer += dt;
            // The outstanding probe is cleared once the timer passes 0.05 s; ProbeTimer itself is
            // not reset here.
            if (MTUDiscovery->ProbeTimer > 0.05f) {
                MTUDiscovery->ProbeOutstanding = 0;
            }
        }
        return true;
    }

    TPacketSize::ELoss TCongestionControl::OnLargeLost(double now) {
        // Read before LargeLost, which may change it: a loss while on probation is not charged to
        // the window.
        const bool provisional = PacketSize.Provisional();
        const TPacketSize::ELoss loss = PacketSize.LargeLost(now, GetTimeout());
        if (loss == TPacketSize::ELoss::FirstRound) {
            EpisodeWindow = Window;
        }
        OnPacketLost(!provisional);
        return loss;
    }

    void TCongestionControl::FellBack() noexcept {
        Window = std::max(Window, EpisodeWindow);
        EpisodeWindow = 0;
    }

    void TCongestionControl::OnPacketLost(bool congestion) {
        InFlight -= 1;
        if (!congestion) {
            return;
        }
        // At most one decrease per millisecond of SinceDecrease, which Step accumulates. For
        // example, two losses right after a 0.01 s step cut 3 to 2.7 once, and FailRate goes 0 →
        // 0.01 → 0.0199.
        if (SinceDecrease > 0.001) {
            SinceDecrease = 0;
            if (Window > 0.01f) {
                const float d = Window * 0.10000002f;
                Window = std::max(Window - d, 0.01f);
                Padding = std::max(Padding - d, 0.0f);
            } else {
                // At the smallest window, a round trip under 0.01 is stretched by 10%, and
                // RttSquare by 1.21 = 1.1² to keep the deviation consistent.
                if (Rtt / 0.01f < 1) {
                    Rtt *= 1.1f;
                    RttSquare *= 1.21f;
                }
                Window = 0.01f;
                Padding = 0;
            }
        }
        FailRate = FailRate * 0.99f + 0.01f;
    }

    void TCongestionControl::OnPacketAcked() {
        InFlight -= 1;
        // The window grows by 0.005·sqrt(Window) per ack, and only when it limited sending and no
        // padding is held.
        if (WindowLimited && Padding == 0) {
            Window += sqrtf(Window) * 0.005f;
        }
        FailRate = FailRate * 0.99f;
    }

    void TCongestionControl::RegisterRtt(float sample) {
        if (sample < 0) {
            return;
        }
        // Samples are clamped to [0.0001, 1] s; negative samples are ignored.
        const float s = sample < 0.0001f ? 0.0001f : std::min(sample, 1.0f);
        // The first sample has weight 1. Because SampleCount is capped at 15, later samples weigh
        // at least 1/16.
        const float k = SampleCount / (SampleCount + 1);
        Rtt = Rtt * k + s * (1 - k);
        RttSquare = RttSquare * k + s * s * (1 - k);
        SampleCount = std::min(SampleCount + 1, 15.0f);
        if (RecentRtt == 0) {
            RiseCount = std::min(RiseCount, 0);
            RecentRtt = s;
            return;
        }
        if (s > RecentRtt) {
            const int before = RiseCount++;
            // The eighth consecutive rising sample cuts a limited window by 5%. RiseCount then
            // restarts at min(8 − trunc(Window/2), 0), so with Window 40 it becomes 8 − 20 = −12,
            // or −11 after a cut to 38.
            if (before >= 7) {
                if (WindowLimited) {
                    const float d = Window * 0.050000012f;
                    Window = std::max(Window - d, 0.01f);
                    Padding = std::max(Padding - d, 0.0f);
                }
                RiseCount = std::min(8 - static_cast<int>(truncf(Window * 0.5f)), 0);
            }
        } else {
            // A sample that is not rising resets a positive count but keeps a negative one.
            RiseCount = std::min(RiseCount, 0);
        }
        RecentRtt = 0.1f * s + 0.9f * RecentRtt;
    }
}  // namespace NPakrel
