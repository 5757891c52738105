// The bookkeeping overhead of the InfiniBand client-server, measured on the
// software verbs stand-in (no hardware numbers): the message rate of 1 KiB and
// 1 MiB transfers between two client-servers beside the same transfers
// between two Pakrel UDP hosts on loopback, everything stepped on one thread;
// and the start-up cost of deciding that there is no InfiniBand device, in
// fresh processes, without any verbs library and with Debian's.
//
//   LD_LIBRARY_PATH=build/library/cpp/pakrel/ib/ibverbs_stand_in build/bench/pakrel_ib_bench

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "bench/side_by_side.h"
#include "contrib/libs/ibdrv/impl.h"
#include "contrib/libs/ibdrv/symbols.h"
#include "library/cpp/pakrel/ib/ib_cs.h"
#include "library/cpp/pakrel/v6/checksum.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "util/system/cyclecount.h"
#include "util/system/execpath.h"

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

    struct TCost {
        double Wall = 0;  // microseconds
        double Cpu = 0;   // of the calling thread: what the process itself spends
    };

    double Microseconds(clockid_t clock) {
        timespec t;
        clock_gettime(clock, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
    }

    // In the fresh process: the first GetIBDevice ("decision") or only the
    // failed opens of the same paths ("dlopen"), timed and printed.
    int Child(const char* what, const TVector<TString>& paths) {
        const double wall = Microseconds(CLOCK_MONOTONIC);
        const double cpu = Microseconds(CLOCK_THREAD_CPUTIME_ID);
        bool none = true;
        if (strcmp(what, "decision") == 0) {
            NIbDrv::NPrivate::SetCandidatesForTests(paths);
            none = !GetIBDevice();
        } else {
            for (const TString& path : paths) {
                none = !dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) && none;
            }
        }
        printf("%d %.1f %.1f\n", none ? 0 : 1, Microseconds(CLOCK_MONOTONIC) - wall,
               Microseconds(CLOCK_THREAD_CPUTIME_ID) - cpu);
        return 0;
    }

    // A new process of this program (exec, not fork: nothing opened or
    // touched yet), without LD_LIBRARY_PATH so that the stand-in is not found.
    TCost FreshProcess(const char* what, const TVector<TString>& paths) {
        TString command = "env -u LD_LIBRARY_PATH " + ExecPathInstance().Path + " --child " + what;
        for (const TString& path : paths) {
            command += " " + path;
        }
        FILE* out = popen(command.c_str(), "r");
        NBench::Check(out != nullptr, "popen");
        int found = 1;
        TCost cost;
        const int fields = fscanf(out, "%d %lf %lf", &found, &cost.Wall, &cost.Cpu);
        NBench::Check(pclose(out) == 0 && fields == 3, "the child failed");
        NBench::Check(found == 0, "a device or library was found");
        return cost;
    }
}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--child") == 0) {
        return Child(argv[2], TVector<TString>(argv + 3, argv + argc));
    }
    // Each in a fresh process; wall time beside the process's own CPU time,
    // since on a busy machine the wall time also counts waiting for a core.
    printf("no-device decision in a fresh process (target under 1000 us)\n%-44s %18s %18s\n", "", "wall best / median",
           "cpu best / median");
    const TVector<TString> absent{"/nonexistent/libibverbs.so", "libibverbs-absent.so", "libibverbs-absent.so.1"};
    const struct {
        const char* Name;
        const char* What;
        TVector<TString> Paths;
    } cases[] = {
        {"no verbs library: the decision", "decision", absent},
        {"no verbs library: the three dlopen alone", "dlopen", absent},
        {"  the absolute path alone", "dlopen", {absent[0]}},
        {"Debian's library, no device: the decision", "decision", NIbDrv::VerbsLibraryCandidates()},
    };
    for (const auto& c : cases) {
        TVector<double> wall;
        TVector<double> cpu;
        for (int i = 0; i < 21; ++i) {
            const TCost cost = FreshProcess(c.What, c.Paths);
            wall.push_back(cost.Wall);
            cpu.push_back(cost.Cpu);
        }
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
        printf("%-44s %8.0f / %7.0f %8.0f / %7.0f us\n", c.Name, wall[0], wall[wall.size() / 2], cpu[0],
               cpu[cpu.size() / 2]);
    }
    printf("\nmessage rate, software stand-in, not hardware (messages/s, one thread)\n%-8s %16s %16s %8s\n", "size", "ib (stand-in)",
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
