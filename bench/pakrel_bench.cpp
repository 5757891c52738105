// Throughput of one Pakrel transfer on loopback beside plain TCP (one
// connection, length-prefixed) and a UDP blast without reliability (an upper
// bound), for 1 KiB, 1 MiB and 64 MiB messages; without loss and with 1 % and
// 5 % of packets dropped alike for all three (iptables in a network namespace
// of the run's own); and, at 64 MiB, the same-host shared-memory form beside
// the network form; and what one 64 MiB transfer takes at 5 % and 20 % loss,
// and one 16 MiB transfer through a relay that also reorders and duplicates.
// Sender and receiver run on threads of their own.
//
//   setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice build/bench/pakrel_bench [none|shm|loss|heavy]
//
// A part named on the command line runs alone.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <string>
#include <thread>

#include "library/cpp/pakrel/v6/checksum.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "library/cpp/pakrel/v6/testing/lossy_relay.h"

using namespace NPakrelTesting;

namespace {
    double Now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // Seconds for one message from a host on one thread to a host on another,
    // until the receiver holds it whole and the sender knows. The data goes as
    // a same-host caller sends it: by reference, or with `segment` copied into
    // shared memory. With `copyOut` the receiver also copies the message into
    // one fresh buffer, as such a caller reads it (from the chain or the segment).
    // With `relay` the datagrams go through the lossy relay both ways.
    double PakrelSeconds(const TString& data, bool segment, bool copyOut = false,
                         const TRelayFaults* relay = nullptr) {
        TIntrusivePtr<NPakrelSocket::TSocket> sa = OpenSocket();
        TIntrusivePtr<NPakrelSocket::TSocket> sb = OpenSocket();
        std::unique_ptr<TLossyRelay> relayProcess;
        int to = sb->GetPort();
        if (relay) {
            relayProcess = std::make_unique<TLossyRelay>(false, sa->GetPort(), sb->GetPort(), *relay, 1);
            if ((to = relayProcess->ForB) == 0) {
                fprintf(stderr, "the relay did not start\n");
                return 1e9;
            }
        }
        TIntrusivePtr<IUdpHost> a = CreateUdpHost(sa.Get());
        TIntrusivePtr<IUdpHost> b = CreateUdpHost(sb.Get());
        std::atomic<bool> received{false};
        std::atomic<bool> stop{false};
        double end = 0;
        std::thread receiver([&] {
            std::unique_ptr<char[]> copy;
            while (!stop) {
                b->Step();
                if (THolder<TUdpRequest> got = b->NextRequest()) {
                    // One pass into memory not written before, for either form.
                    if (TSharedMemory* shm = got->Data->GetSharedMemory()) {
                        copy.reset(new char[static_cast<size_t>(shm->GetSize())]);
                        memcpy(copy.get(), shm->GetPtr(), static_cast<size_t>(shm->GetSize()));
                    } else if (copyOut) {
                        copy.reset(new char[got->Data->GetSize()]);
                        got->Data->GetChain().CopyOut(0, copy.get(), got->Data->GetSize());
                    }
                    end = Now();
                    received = true;
                }
                b->Wait(0.01f);
            }
        });
        const double start = Now();
        THolder<TDataPacket> packet;
        static const TString header = "bench";
        ui32 sum;
        if (segment) {
            auto shm = MakeIntrusive<TSharedMemory>();
            if (!shm->Create(static_cast<int>(data.size()))) {
                fprintf(stderr, "no shared memory\n");
                exit(1);
            }
            memcpy(shm->GetPtr(), data.data(), data.size());
            packet = PacketOf(header);
            packet->SetSharedMemory(shm);
            sum = DatagramChecksum(header.data(), header.size());
        } else {
            packet = MakeHolder<TDataPacket>();
            packet->AppendReference(data.data(), data.size());
            sum = DatagramChecksum(data.data(), data.size());
        }
        a->Send(Loopback(to), std::move(packet), sum, nullptr, 1);
        TSendResult result;
        bool sent = false;
        // A transfer ends by its deadline: the bound is only for a broken build.
        while (!(sent && received) && Now() - start < 1800) {
            a->Step();
            sent = sent || a->GetSendResult(&result);
            a->Wait(0.01f);
        }
        stop = true;
        b->WakeUp();
        receiver.join();
        if (!sent) {
            fprintf(stderr, "pakrel transfer not ended after %.0f s\n", Now() - start);
            return 1e9;
        }
        if (!received || !result.Success) {
            fprintf(stderr, "pakrel transfer failed\n");
            return 1e9;
        }
        return end - start;
    }

    // Seconds for one length-prefixed message over a fresh TCP connection, until the reader holds it.
    double TcpSeconds(const TString& data) {
        const int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(server, 1);
        getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
        const int client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        const int conn = accept(server, nullptr, nullptr);
        double end = 0;
        std::thread reader([&] {
            std::string buf(1 << 20, '\0');
            ui64 size = 0;
            size_t got = 0;
            while (got < sizeof(size)) {
                got += static_cast<size_t>(read(conn, reinterpret_cast<char*>(&size) + got, sizeof(size) - got));
            }
            ui64 total = 0;
            std::string message;
            message.reserve(size);
            while (total < size) {
                const ssize_t n = read(conn, buf.data(), std::min<ui64>(buf.size(), size - total));
                if (n <= 0) {
                    break;
                }
                message.append(buf.data(), static_cast<size_t>(n));
                total += static_cast<ui64>(n);
            }
            end = Now();
        });
        const double start = Now();
        const ui64 size = data.size();
        (void)!write(client, &size, sizeof(size));
        for (size_t off = 0; off < data.size();) {
            const ssize_t n = write(client, data.data() + off, data.size() - off);
            if (n <= 0) {
                break;
            }
            off += static_cast<size_t>(n);
        }
        reader.join();
        close(client);
        close(conn);
        close(server);
        return end - start;
    }

    // Bytes per second that arrive of a blast of 8800-byte datagrams, with no retransmission.
    double UdpBlastBytesPerSecond(const TString& data) {
        const int rx = socket(AF_INET, SOCK_DGRAM, 0);
        const int tx = socket(AF_INET, SOCK_DGRAM, 0);
        int big = 64 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
        std::atomic<bool> done{false};
        ui64 received = 0;
        double last = 0;
        std::thread reader([&] {
            char buf[9000];
            while (!done || true) {
                pollfd p = {rx, POLLIN, 0};
                if (poll(&p, 1, 200) <= 0) {
                    break;  // silence: the blast is over
                }
                const ssize_t n = recv(rx, buf, sizeof(buf), 0);
                if (n > 0) {
                    received += static_cast<ui64>(n);
                    last = Now();
                }
            }
        });
        const double start = Now();
        for (size_t off = 0; off < std::max<size_t>(data.size(), 1); off += 8800) {
            const size_t n = std::min<size_t>(8800, data.size() - std::min(off, data.size()));
            sendto(tx, data.data() + off, n, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        }
        done = true;
        reader.join();
        close(rx);
        close(tx);
        return last > start ? static_cast<double>(received) / (last - start) : 0;
    }

    // Seconds to copy `data` into memory that was never written before.
    double FreshCopySeconds(const TString& data) {
        const double start = Now();
        std::unique_ptr<char[]> copy(new char[data.size()]);
        memcpy(copy.get(), data.data(), data.size());
        const double seconds = Now() - start;
        // Read back, so the copy is not optimised away.
        return seconds + (copy[data.size() / 2] == 1 ? 1e-9 : 0);
    }

    double Best(int rounds, const std::function<double()>& run) {
        double best = 1e9;
        for (int i = 0; i < rounds; ++i) {
            best = std::min(best, run());
        }
        return best;
    }

    // Runs `body` in a child inside a network namespace of its own whose
    // loopback drops `loss` of what arrives.
    void WithLoss(const char* loss, const std::function<void()>& body) {
        fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            const std::string rule = std::string("-A INPUT -m statistic --mode random --probability ") + loss + " -j DROP";
            if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0 ||
                system(("iptables " + rule).c_str()) != 0) {
                fprintf(stderr, "no network namespace with iptables: loss runs skipped\n");
                _exit(1);
            }
            body();
            fflush(stdout);
            _exit(0);
        }
        int status;
        waitpid(child, &status, 0);
    }

    void Report(const char* loss) {
        printf("\nloss %s\n%-8s %14s %14s %14s %12s\n", loss, "size", "pakrel MB/s", "tcp MB/s", "udp blast MB/s",
               "pakrel/tcp");
        for (size_t size : {size_t(1) << 10, size_t(1) << 20, size_t(64) << 20}) {
            const TString data = Pattern(size);
            const int rounds = size > (1 << 20) ? 3 : 20;
            const double pakrel = Best(rounds, [&] { return PakrelSeconds(data, false); });
            const double tcp = Best(rounds, [&] { return TcpSeconds(data); });
            const double blast = UdpBlastBytesPerSecond(data);
            const char* label = size == 1024 ? "1 KiB" : size == (1 << 20) ? "1 MiB" : "64 MiB";
            printf("%-8s %14.1f %14.1f %14.1f %12.2f\n", label, size / pakrel / 1e6, size / tcp / 1e6, blast / 1e6,
                   tcp / pakrel);
            fflush(stdout);
        }
    }
}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "none") {
        Report("none");
    }
    if (only.empty() || only == "shm") {
        const TString data = Pattern(64 << 20);
        double network = 1e9;
        double shm = 1e9;
        double fresh = 1e9;
        for (int round = 0; round < 3; ++round) {
            network = std::min(network, PakrelSeconds(data, false, true));
            shm = std::min(shm, PakrelSeconds(data, true, true));
            fresh = std::min(fresh, FreshCopySeconds(data));
        }
        printf("\n64 MiB same host: network form %.1f MB/s, shared memory %.1f MB/s, ratio %.2f (target at least 2)\n",
               (64 << 20) / network / 1e6, (64 << 20) / shm / 1e6, network / shm);
        // Either form writes the message twice into memory not written before
        // (receive buffers or segment, then the reader's copy): its floor.
        printf("one copy into fresh memory %.0f ms: network form %.2f such copies, shared memory %.2f\n", fresh * 1e3,
               network / fresh, shm / fresh);
    }
    printf("\ntargets: pakrel/tcp at 64 MiB at least 0.5 without loss, at least 0.8 at 1 %% loss\n");
    if (only.empty() || only == "loss") {
        for (const char* loss : {"0.01", "0.05"}) {
            WithLoss(loss, [loss] { Report(loss); });
        }
    }
    if (only.empty() || only == "heavy") {
        // One transfer each: at 20 % the window sits at its floor and this
        // takes minutes.
        const TString data = Pattern(64 << 20);
        printf("\n64 MiB at heavy loss (one transfer each)\n");
        for (const char* loss : {"0.05", "0.20"}) {
            WithLoss(loss, [&] {
                const double seconds = PakrelSeconds(data, false);
                if (seconds < 1e9) {
                    printf("loss %s: %.1f s, %.2f MB/s\n", loss, seconds, (64 << 20) / seconds / 1e6);
                } else {
                    printf("loss %s: failed\n", loss);
                }
            });
        }
        // The relay spares packet-size probes, as the tests' relay does.
        const TRelayFaults faults{0.20, 0.01, 0.05, 0};
        const TString data16 = Pattern(16 << 20);
        const double seconds = PakrelSeconds(data16, false, false, &faults);
        printf("16 MiB through a relay at 20 %% loss, 5 %% held back, 1 %% duplicated: ");
        if (seconds < 1e9) {
            printf("%.1f s, %.3f MB/s\n", seconds, (16 << 20) / seconds / 1e6);
        } else {
            printf("not done (see above)\n");
        }
    }
    return 0;
}
