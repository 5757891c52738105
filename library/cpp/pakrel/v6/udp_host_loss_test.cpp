// Loss, reordering, duplicates and corruption between two hosts: every message
// arrives once and verified, in bounded time. Loss comes from a lossy relay in
// Python between the hosts, from iptables in a network namespace of the test's
// own where the machine allows it, and from a seeded lossy socket in-process.
// A namespace whose loopback carries no jumbo datagram makes the hosts fall
// back to standard packets.

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "library/cpp/pakrel/v6/testing/lossy_relay.h"
#include "library/cpp/pakrel/v6/testing/lossy_socket.h"

using namespace NPakrelTesting;

namespace {
    // A transfer's time grows with its packets. On a busy machine the
    // stepping thread's waits for a core read as loss too, and the window
    // falls toward its floor: at 5 % loss 4 MiB, some 480 packets, took up to
    // a minute there (and again as long after a corrupted byte restarted it).
    // One MiB loses dozens of packets and acknowledgements all the same. At
    // 20 % the window sits at its floor and most lost packets wait out a
    // timeout: half a mebibyte, some sixty packets, loses a dozen of them.
    size_t MessageSize(double drop) {
        return drop >= 0.2 ? 512 << 10 : 1 << 20;
    }

    // Sends `count` messages of `size` bytes each way between two hosts; true
    // when each arrived exactly once with its bytes and each sender learned of
    // it. A transfer that stalls fails by its deadline: the wait has no bound
    // of its own.
    bool Exchange(TIntrusivePtr<NPakrelSocket::ISocket> a, TIntrusivePtr<NPakrelSocket::ISocket> b, int portA,
                  int portB, size_t size, int count, bool ipv6) {
        TIntrusivePtr<IUdpHost> hostA = CreateUdpHost(a);
        TIntrusivePtr<IUdpHost> hostB = CreateUdpHost(b);
        std::vector<TString> texts;
        for (int i = 0; i < count; ++i) {
            texts.push_back(Pattern(size, static_cast<ui32>(i) + 11));
            SendText(*hostA, Loopback(portB, ipv6), texts.back());
            SendText(*hostB, Loopback(portA, ipv6), texts.back());
        }
        int arrived = 0, sent = 0, failed = 0, bad = 0;
        const auto start = std::chrono::steady_clock::now();
        StepUntil({hostA.Get(), hostB.Get()}, [&] {
            for (IUdpHost* host : {hostA.Get(), hostB.Get()}) {
                while (THolder<TUdpRequest> got = host->NextRequest()) {
                    ++arrived;
                    const TString bytes = Bytes(*got->Data);
                    bad += std::find(texts.begin(), texts.end(), bytes) == texts.end();
                    bad += got->Address.Port != (host == hostA.Get() ? portB : portA);
                }
                TSendResult result;
                while (host->GetSendResult(&result)) {
                    sent += result.Success;
                    failed += !result.Success;
                }
            }
            // A failed transfer decides the outcome: nothing more to wait for.
            return sent + failed == 2 * count && (arrived == 2 * count || failed > 0);
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Late duplicates must not deliver anything twice.
        StepUntil({hostA.Get(), hostB.Get()}, [&] {
            for (IUdpHost* host : {hostA.Get(), hostB.Get()}) {
                while (host->NextRequest()) {
                    ++bad;
                }
            }
            return false;
        }, 0.2);
        EXPECT_EQ(failed, 0) << "transfers failed, after " << seconds << " s";
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(arrived, 2 * count);
        return failed == 0 && bad == 0;
    }


    // One message each way through seeded loss with reordering, duplicates and corruption.
    void SeededLoss(double drop, bool ipv6, double corrupt) {
        const TLoss loss{drop, 0.02, 0.01, corrupt};
        TIntrusivePtr<NPakrelSocket::TSocket> a = OpenSocket();
        TIntrusivePtr<NPakrelSocket::TSocket> b = OpenSocket();
        auto lossyA = MakeIntrusive<TLossySocket>(a.Get(), loss, 1);
        auto lossyB = MakeIntrusive<TLossySocket>(b.Get(), loss, 2);
        EXPECT_TRUE(Exchange(lossyA.Get(), lossyB.Get(), a->GetPort(), b->GetPort(), MessageSize(drop), 1, ipv6))
            << drop;
    }

    // One message each way between two hosts through the relay.
    void RelayLoss(double drop, bool ipv6, double corrupt, int seed) {
        TIntrusivePtr<NPakrelSocket::TSocket> a = OpenSocket();
        TIntrusivePtr<NPakrelSocket::TSocket> b = OpenSocket();
        TLossyRelay relay(ipv6, a->GetPort(), b->GetPort(), {drop, 0.02, 0.02, corrupt}, seed);
        ASSERT_NE(relay.ForA, 0) << "the relay did not start";
        EXPECT_TRUE(Exchange(a.Get(), b.Get(), relay.ForA, relay.ForB, MessageSize(drop), 1, ipv6)) << drop;
    }

    // Runs `body` in a child process inside a network namespace of its own, once
    // every `setup` command there succeeded; the child's exit status tells
    // whether `body` held. False when the machine offers no such namespace.
    bool InNamespace(const std::vector<std::string>& setup, const std::function<bool()>& body,
                     const std::string& what) {
        const pid_t child = fork();
        if (child == 0) {
            if (unshare(CLONE_NEWNET) != 0) {
                _exit(77);
            }
            for (const std::string& command : setup) {
                if (system((command + " 2>/dev/null").c_str()) != 0) {
                    _exit(77);
                }
            }
            const bool ok = body();
            _exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
            return false;
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << what;
        return true;
    }

    // The same through iptables dropping at random inside a network namespace of
    // a child process; false when the machine offers none. Where the kernel has
    // the u32 match, packet-size probes and their replies (types 5 and 6 in the
    // datagram's ninth byte) are spared, as the seeded socket and the relay
    // spare them.
    bool KernelLoss(const char* probability, bool ipv6) {
        const std::string drop = std::string(" -m statistic --mode random --probability ") + probability + " -j DROP";
        // `word`: where the four bytes ending with that ninth byte start, past
        // the IP header (its length from IPv4's, 40 bytes for IPv6) and UDP's 8.
        auto rule = [&](const std::string& table, const std::string& word) {
            return "(" + table + " -A INPUT -m u32 ! --u32 '" + word + "&0xFF=5:6'" + drop + " || " + table +
                   " -A INPUT" + drop + ")";
        };
        return InNamespace({"ip link set lo up", rule("iptables", "0>>22&0x3C@13"), rule("ip6tables", "53")}, [&] {
            TIntrusivePtr<NPakrelSocket::TSocket> a = OpenSocket();
            TIntrusivePtr<NPakrelSocket::TSocket> b = OpenSocket();
            return Exchange(a.Get(), b.Get(), a->GetPort(), b->GetPort(), MessageSize(atof(probability)), 1, ipv6);
        }, probability);
    }

    // One 1 MiB transfer between two hosts in a network namespace whose loopback
    // has the given MTU: the message arrives, and the sender's packet size
    // toward the receiver, as its debug text shows it, is `expected`. False
    // when the machine offers no namespace.
    bool PacketSizeAtMtu(int mtu, int expected) {
        return InNamespace({"ip link set lo mtu " + std::to_string(mtu) + " up"}, [&] {
            TIntrusivePtr<NPakrelSocket::TSocket> a = OpenSocket();
            TIntrusivePtr<NPakrelSocket::TSocket> b = OpenSocket();
            TIntrusivePtr<IUdpHost> sender = CreateUdpHost(a.Get());
            TIntrusivePtr<IUdpHost> receiver = CreateUdpHost(b.Get());
            const TString text = Pattern(1 << 20, 5);
            SendText(*sender, Loopback(b->GetPort()), text);
            bool same = false, sent = false, ended = false;
            StepUntil({sender.Get(), receiver.Get()}, [&] {
                if (THolder<TUdpRequest> got = receiver->NextRequest()) {
                    same = Bytes(*got->Data) == text;
                }
                TSendResult result;
                if (sender->GetSendResult(&result)) {
                    ended = true;
                    sent = result.Success;
                }
                return ended && (same || !sent);
            });
            const TString debug = sender->GetDebugText();
            const bool size = debug.find(("MTU: " + std::to_string(expected) + "\n").c_str()) != TString::npos;
            EXPECT_TRUE(size) << debug;
            return same && sent && size;
        }, "MTU " + std::to_string(mtu));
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

TEST(PakrelLoss, RelayOnePercent) {
    RelayLoss(0.01, false, 0.001, 8);
}

TEST(PakrelLoss, RelayFivePercent) {
    RelayLoss(0.05, true, 0.001, 9);
}

TEST(PakrelLoss, RelayTwentyPercent) {
    RelayLoss(0.20, false, 0, 10);  // corruption is covered above; here it would only add restarts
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

// Without jumbo datagrams on the path the 8900-byte probe never arrives and the
// host falls back to standard packets; the transfer completes either way.
TEST(PakrelMtu, ProbeDecidesThePacketSize) {
    const struct {
        int Mtu;
        int PacketSize;
    } cases[] = {
        {1500, 1350},
        {65536, 8800},
    };
    for (const auto& c : cases) {
        if (!PacketSizeAtMtu(c.Mtu, c.PacketSize)) {
            GTEST_SKIP() << "no network namespace here";
        }
    }
}
