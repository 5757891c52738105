// Loss, reordering, duplicates and corruption between two hosts: every message
// arrives once and verified, in bounded time. Loss comes from iptables in a
// network namespace of the test's own where the machine allows it, and from a
// seeded lossy socket in-process always.

#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "library/cpp/pakrel/v6/testing/lossy_socket.h"

using namespace NPakrelTesting;

namespace {
    // At 20 % loss the window sits at its floor and most lost packets wait out a
    // timeout: 20-45 s on a quiet machine, several times that on a loaded one.
    double Bound(double drop) {
        return drop >= 0.2 ? 360 : 120;
    }

    // Sends `count` messages of `size` bytes each way between two hosts; true
    // when each arrived exactly once with its bytes and each sender learned of
    // it within `seconds`.
    bool Exchange(TIntrusivePtr<NPakrelSocket::ISocket> a, TIntrusivePtr<NPakrelSocket::ISocket> b, int portA,
                  int portB, size_t size, int count, bool ipv6, double seconds) {
        TIntrusivePtr<IUdpHost> hostA = CreateUdpHost(a);
        TIntrusivePtr<IUdpHost> hostB = CreateUdpHost(b);
        std::vector<TString> texts;
        for (int i = 0; i < count; ++i) {
            texts.push_back(Pattern(size, static_cast<ui32>(i) + 11));
            SendText(*hostA, Loopback(portB, ipv6), texts.back());
            SendText(*hostB, Loopback(portA, ipv6), texts.back());
        }
        int arrived = 0, sent = 0, bad = 0;
        const bool done = StepUntil({hostA.Get(), hostB.Get()}, [&] {
            for (IUdpHost* host : {hostA.Get(), hostB.Get()}) {
                while (THolder<TUdpRequest> got = host->NextRequest()) {
                    ++arrived;
                    const TString bytes = Bytes(*got->Data);
                    bad += std::find(texts.begin(), texts.end(), bytes) == texts.end();
                }
                TSendResult result;
                while (host->GetSendResult(&result)) {
                    sent += result.Success;
                    bad += !result.Success;
                }
            }
            return arrived == 2 * count && sent == 2 * count;
        }, seconds);
        // Late duplicates must not deliver anything twice.
        StepUntil({hostA.Get(), hostB.Get()}, [&] {
            for (IUdpHost* host : {hostA.Get(), hostB.Get()}) {
                while (host->NextRequest()) {
                    ++bad;
                }
            }
            return false;
        }, 0.2);
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(arrived, 2 * count);
        return done && bad == 0;
    }


    // One 4 MiB message each way through seeded loss with reordering, duplicates and corruption.
    void SeededLoss(double drop, bool ipv6, double corrupt) {
        const TLoss loss{drop, 0.02, 0.01, corrupt};
        TIntrusivePtr<NPakrelSocket::TSocket> a = OpenSocket();
        TIntrusivePtr<NPakrelSocket::TSocket> b = OpenSocket();
        auto lossyA = MakeIntrusive<TLossySocket>(a.Get(), loss, 1);
        auto lossyB = MakeIntrusive<TLossySocket>(b.Get(), loss, 2);
        EXPECT_TRUE(Exchange(lossyA.Get(), lossyB.Get(), a->GetPort(), b->GetPort(), 4 << 20, 1, ipv6, Bound(drop)))
            << drop;
    }

    // The same through iptables dropping at random inside a network namespace of
    // a child process; false when the machine offers none.
    bool KernelLoss(const char* probability, bool ipv6) {
        const double seconds = Bound(atof(probability));
        const pid_t child = fork();
        if (child == 0) {
            if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
                _exit(77);
            }
            const std::string rule = std::string("-A INPUT -m statistic --mode random --probability ") + probability +
                                     " -j DROP";
            if (system(("iptables " + rule + " 2>/dev/null").c_str()) != 0 ||
                system(("ip6tables " + rule + " 2>/dev/null").c_str()) != 0) {
                _exit(77);
            }
            TIntrusivePtr<NPakrelSocket::TSocket> a = OpenSocket();
            TIntrusivePtr<NPakrelSocket::TSocket> b = OpenSocket();
            const bool ok = Exchange(a.Get(), b.Get(), a->GetPort(), b->GetPort(), 4 << 20, 1, ipv6, seconds);
            _exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
            return false;
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << probability;
        return true;
    }
}  // namespace

TEST(PakrelLoss, SeededOnePercent) {
    SeededLoss(0.01, false, 0.0005);
}

TEST(PakrelLoss, SeededFivePercent) {
    SeededLoss(0.05, true, 0.0005);
}

TEST(PakrelLoss, SeededTwentyPercent) {
    SeededLoss(0.20, false, 0);  // corruption is covered above; here it would only add restarts
}

TEST(PakrelLoss, KernelOnePercent) {
    if (!KernelLoss("0.01", true)) {
        GTEST_SKIP() << "no network namespace with iptables here; the seeded lossy socket covers loss";
    }
}

TEST(PakrelLoss, KernelFivePercent) {
    if (!KernelLoss("0.05", false)) {
        GTEST_SKIP() << "no network namespace with iptables here; the seeded lossy socket covers loss";
    }
}

TEST(PakrelLoss, KernelTwentyPercent) {
    if (!KernelLoss("0.20", false)) {
        GTEST_SKIP() << "no network namespace with iptables here; the seeded lossy socket covers loss";
    }
}
