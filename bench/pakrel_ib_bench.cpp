// The bookkeeping overhead of the InfiniBand client-server, measured on the
// software verbs stand-in (no hardware numbers): the message rate of 1 KiB and
// 1 MiB transfers between two client-servers beside the same transfers
// between two Pakrel UDP hosts on loopback, everything stepped on one thread;
// and the start-up cost of deciding that there is no InfiniBand device, in
// fresh processes, without any verbs library and with Debian's.
//
//   LD_LIBRARY_PATH=build/library/cpp/pakrel/ib/ibverbs_stand_in build/bench/pakrel_ib_bench

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "bench/side_by_side.h"
#include "contrib/libs/ibdrv/impl.h"
#include "library/cpp/pakrel/ib/ib_cs.h"
#include "library/cpp/pakrel/v6/checksum.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "util/system/cyclecount.h"

using namespace NPakrel;
using namespace NPakrelTesting;

namespace {
    double InfiniBandRate(const TString& data, int count) {
        int n = 0;
        ibv_device** list = (NIbDrv::ibv_get_device_list)(&n);
        NBench::Check(list && n == 1, "the stand-in must be first on LD_LIBRARY_PATH");
        auto ctx = MakeIntrusive<TIBContext>(list[0]);
        auto port = MakeIntrusive<TIBPort>(ctx, 1);
        auto pool = MakeIntrusive<TIBMemPool>(ctx);
        TIntrusivePtr<IIBClientServer> a = CreateIBClientServer(port, pool);
        TIntrusivePtr<IIBClientServer> b = CreateIBClientServer(port, pool);
        const TUdpAddress addrA = Loopback(1);
        const TUdpAddress addrB = Loopback(2);
        TIntrusivePtr<IIBPeer> peer = a->ConnectPeer(b->GetConnectInfo(), addrB, addrA);
        while (peer->GetState() != IIBPeer::Connected) {
            a->Step(GetCycleCount());
            b->Step(GetCycleCount());
        }
        TVector<THolder<TDataPacket>> packets;
        for (int i = 0; i < count; ++i) {
            packets.push_back(PacketOf(data));
        }
        const double seconds = NBench::Seconds([&] {
            int received = 0;
            int results = 0;
            for (int i = 0; i < count; ++i) {
                TGUID guid;
                guid.Words[0] = static_cast<ui32>(i + 1);
                a->Send(peer.Get(), packets[static_cast<size_t>(i)].get(), guid);
            }
            while (received < count || results < count) {
                a->Step(GetCycleCount());
                b->Step(GetCycleCount());
                while (b->NextRequest()) {
                    ++received;
                }
                TIBSendResult r;
                while (a->GetSendResult(&r)) {
                    NBench::Check(r.Success, "infiniband transfer failed");
                    ++results;
                }
            }
        });
        peer = nullptr;
        a = nullptr;
        b = nullptr;
        pool = nullptr;
        port = nullptr;
        ctx = nullptr;
        (NIbDrv::ibv_free_device_list)(list);
        return count / seconds;
    }

    double UdpRate(const TString& data, int count) {
        TIntrusivePtr<NPakrelSocket::TSocket> sa = OpenSocket();
        TIntrusivePtr<NPakrelSocket::TSocket> sb = OpenSocket();
        TIntrusivePtr<IUdpHost> a = CreateUdpHost(sa.Get());
        TIntrusivePtr<IUdpHost> b = CreateUdpHost(sb.Get());
        const ui32 sum = DatagramChecksum(data.data(), data.size());
        const double seconds = NBench::Seconds([&] {
            int received = 0;
            int results = 0;
            for (int i = 0; i < count; ++i) {
                a->Send(Loopback(sb->GetPort()), PacketOf(data), sum, nullptr, 1);
            }
            while (received < count || results < count) {
                a->Step();
                b->Step();
                while (b->NextRequest()) {
                    ++received;
                }
                TSendResult r;
                while (a->GetSendResult(&r)) {
                    NBench::Check(r.Success, "udp transfer failed");
                    ++results;
                }
            }
        });
        return count / seconds;
    }

    // Microseconds of the first GetIBDevice in a fresh process.
    double DecisionMicroseconds(const TVector<TString>& candidates) {
        int fds[2];
        NBench::Check(pipe(fds) == 0, "pipe");
        pid_t pid = fork();
        if (pid == 0) {
            NIbDrv::NPrivate::SetCandidatesForTests(candidates);
            const auto start = std::chrono::steady_clock::now();
            bool none = !GetIBDevice();
            double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            if (!none) {
                us = -1;
            }
            (void)!write(fds[1], &us, sizeof(us));
            _exit(0);
        }
        double us = -1;
        (void)!read(fds[0], &us, sizeof(us));
        waitpid(pid, nullptr, 0);
        close(fds[0]);
        close(fds[1]);
        NBench::Check(us >= 0, "a device was found");
        return us;
    }
}  // namespace

int main() {
    // First, while this process has not opened any verbs library.
    printf("no-device decision in a fresh process (target under 1000 us)\n");
    const struct {
        const char* Name;
        TVector<TString> Candidates;
    } libraries[] = {
        {"no verbs library", {"/nonexistent/libibverbs.so", "libibverbs-absent.so", "libibverbs-absent.so.1"}},
        {"Debian's library, no device", {"/usr/lib/x86_64-linux-gnu/libibverbs.so.1"}},
    };
    for (const auto& lib : libraries) {
        double best = 1e9;
        double total = 0;
        const int runs = 20;
        for (int i = 0; i < runs; ++i) {
            const double us = DecisionMicroseconds(lib.Candidates);
            best = std::min(best, us);
            total += us;
        }
        printf("%-30s best %8.1f us, mean %8.1f us\n", lib.Name, best, total / runs);
    }
    printf("\nmessage rate, software stand-in (messages/s, one thread)\n%-8s %16s %16s %8s\n", "size", "infiniband",
           "udp loopback", "ratio");
    const struct {
        const char* Name;
        size_t Size;
        int Count;
    } sizes[] = {{"1 KiB", 1024, 20000}, {"1 MiB", 1 << 20, 200}};
    for (const auto& s : sizes) {
        const TString data = Pattern(s.Size);
        double ib = 0;
        double udp = 0;
        for (int round = 0; round < 3; ++round) {
            ib = std::max(ib, InfiniBandRate(data, s.Count));
            udp = std::max(udp, UdpRate(data, s.Count));
        }
        printf("%-8s %16.0f %16.0f %8.2f\n", s.Name, ib, udp, ib / udp);
    }

    return 0;
}
