// What peers that never finish what they start cost a Pakrel reply server:
// a UDP-HTTP echo server in a child process of its own, fed from raw sockets
// of this process, while a requester of this process checks now and then that
// a legitimate request is still answered. Each part prints the server's heap
// or processor time against what was sent.
//
//   cpu        processor time a datagram costs with 5 000 and with 40 000
//              incomplete transfers held (one 18-byte datagram each, from new
//              (address, port) pairs), and their ratio
//   unacked    20 000 one-packet requests whose answers are never
//              acknowledged, then one every 5 s: heap held over 130 s
//   finished   1 000 000 finished one-packet messages from 4 pairs: heap held
//   flood      a legitimate 1 MiB request alone and while another source sends
//              1 000 unacknowledged requests a second
//   shutdown   seconds from SIGTERM to exit with 40 000 incomplete transfers and
//              20 000 unacknowledged answers held
//   shm        a 300 000 000-byte request to a server on this machine
//   floods     a 16 MiB echo alone, and while another process sends the server
//              Probes (each one it answers costs a reply) or junk (datagrams
//              that fail the header check) from one socket as fast as it can
//              for 40 s: the echo's times side by side with their ratios to
//              the one alone, the server's processor time, the flood's rate,
//              the replies it drew and the share of it the kernel dropped at
//              the server's socket. In both forms of a peer on this machine,
//              each with a server of its own: the data in same-host segments,
//              and in the network form (segments off in client and server),
//              as a peer on another machine sends it; then both forms side by
//              side. Meant for two cores shared by all three processes:
//
//   taskset -c 4,5 setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice build/bench/pakrel_flood_bench floods
//
//   setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice build/bench/pakrel_flood_bench [part]

#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "library/cpp/pakrel/udp_http/payload.h"
#include "library/cpp/pakrel/udp_http/testing/waiting_collector.h"
#include "library/cpp/pakrel/udp_http/udp_http.h"
#include "library/cpp/pakrel/v6/checksum.h"
#include "library/cpp/pakrel/v6/datagram.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "library/cpp/pakrel/v6/testing/raw_peer.h"
#include "util/system/testing/heap.h"

using namespace NKivPakrel;

namespace {
    double Now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    void Sleep(double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }

    // The echo server: answers every request with its own data, on a port the
    // kernel chose. Commands over a pipe: 'm' heap in use, 'c' processor
    // seconds of the process; SIGTERM stops it.
    volatile sig_atomic_t Stop = 0;

    class TEcho: public IEventsCollector {
    public:
        IRequester* Server = nullptr;
        void OnIncomingRequest(TIncomingUdpRequest* request) override {
            THolder<TIncomingUdpRequest> owned(request);
            TVector<char> data = std::move(owned->Data);
            Server->SendResponse(owned->ReqId, &data);
        }
        void AddResponse(TUdpRequestResult* result) override { delete result; }
        void OnRequestCanceled(const TGUID&) override {}
        void AddRequestAck(const TGUID&) override {}
    };

    [[noreturn]] void RunServer(int commands, int replies) {
        signal(SIGTERM, [](int) { Stop = 1; });
        auto echo = MakeIntrusive<TEcho>();
        TIntrusivePtr<IRequester> server = CreateUdpHttp(0, echo, -1);
        echo->Server = server.Get();
        const double port = server->GetPort();
        (void)!write(replies, &port, sizeof(port));
        while (!Stop) {
            pollfd p = {commands, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) {
                continue;
            }
            char command;
            if (read(commands, &command, 1) != 1) {
                break;
            }
            double value = 0;
            if (command == 'm') {
                value = static_cast<double>(HeapInUse());
            } else {
                timespec t;
                clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
                value = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
            }
            (void)!write(replies, &value, sizeof(value));
        }
        // As a server whose owner drops it: requests in flight are not waited for.
        server->StopNoWait();
        server = nullptr;
        _exit(0);
    }

    class TServer {
    public:
        TServer() {
            int toChild[2];
            int fromChild[2];
            if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
                exit(1);
            }
            Pid_ = fork();
            if (Pid_ == 0) {
                close(toChild[1]);
                close(fromChild[0]);
                RunServer(toChild[0], fromChild[1]);
            }
            close(toChild[0]);
            close(fromChild[1]);
            Commands_ = toChild[1];
            Replies_ = fromChild[0];
            Port = static_cast<int>(Ask(0));
        }
        ~TServer() {
            if (Pid_ > 0) {
                kill(Pid_, SIGKILL);
                waitpid(Pid_, nullptr, 0);
            }
        }

        double Heap() { return Ask('m'); }
        double Cpu() { return Ask('c'); }
        // Seconds from SIGTERM until the process has ended.
        double Terminate() {
            const double start = Now();
            kill(Pid_, SIGTERM);
            waitpid(Pid_, nullptr, 0);
            Pid_ = -1;
            return Now() - start;
        }

        int Port = 0;

    private:
        double Ask(char command) {
            if (command && write(Commands_, &command, 1) != 1) {
                exit(1);
            }
            double value = 0;
            if (read(Replies_, &value, sizeof(value)) != sizeof(value)) {
                fprintf(stderr, "the server is gone\n");
                exit(1);
            }
            return value;
        }

        pid_t Pid_ = -1;
        int Commands_ = -1;
        int Replies_ = -1;
    };

    // Sends datagrams to the server as Pakrel peers do, from sockets bound to
    // chosen loopback pairs; whatever comes back is drained and dropped.
    class TForger {
    public:
        explicit TForger(int serverPort) : ServerPort_(serverPort) {}

        // `body` (the datagram from byte 4 on) from 127.0.0.1:0 kept open
        // under `slot`, or from a new pair each time when `slot` is -1.
        void Send(const std::string& body, int slot) {
            int fd;
            if (slot < 0) {
                fd = Open(NewPairs_++);
            } else {
                while (Kept_.size() <= static_cast<size_t>(slot)) {
                    Kept_.push_back(Open(-1));
                }
                fd = Kept_[static_cast<size_t>(slot)];
            }
            std::string datagram(4, '\0');
            datagram += body;
            sockaddr_in6 to = {};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(static_cast<ui16>(ServerPort_));
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
            const ui32 sum = NPakrel::HeaderChecksum(datagram.data(), static_cast<int>(datagram.size()), to);
            memcpy(datagram.data(), &sum, 4);
            sockaddr_in v4 = {};
            v4.sin_family = AF_INET;
            v4.sin_port = to.sin6_port;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&v4), sizeof(v4));
            if (slot < 0) {
                close(fd);
            } else if (++Sent_ % 256 == 0) {
                Drain();
            }
        }

        void Drain() {
            char buf[9000];
            for (int fd : Kept_) {
                while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
                }
            }
        }

        ~TForger() {
            for (int fd : Kept_) {
                close(fd);
            }
        }

    private:
        // Pair n: 127.0.1.x, port 20000 and up; -1: a port the kernel picks.
        static int Open(int n) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in from = {};
            from.sin_family = AF_INET;
            if (n >= 0) {
                from.sin_addr.s_addr = htonl(0x7f000100u + 1 + static_cast<ui32>(n / 40000));
                from.sin_port = htons(static_cast<ui16>(20000 + n % 40000));
            } else {
                from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            }
            const int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
            return fd;
        }

        int ServerPort_;
        int NewPairs_ = 0;
        ui64 Sent_ = 0;
        std::vector<int> Kept_;
    };

    using NPakrelTesting::Put;

    // Packet 1 of transfer `id` with one data byte: 18 bytes of a transfer that never completes.
    std::string IncompleteDatagram(ui32 id) {
        return NPakrelTesting::FillerDataBody(id, NPakrel::DataStandard, 0, 1, 1);
    }

    // A one-packet message of transfer `id` holding `payload`, under message id `messageId`.
    std::string OnePacket(ui32 id, const std::string& payload, ui64 messageId) {
        std::string body = NPakrelTesting::DataPacketHead(id, NPakrel::DataStandard, 0, 0);
        Put<ui64>(body, messageId);
        Put<ui64>(body, messageId * 31 + 7);
        Put<ui32>(body, NPakrel::DatagramChecksum(payload.data(), payload.size()));
        return body + payload;
    }

    // A 66-byte request datagram: url "/e", 18 bytes of data.
    std::string RequestDatagram(ui32 id, ui64 messageId) {
        std::string payload(1, '\0');
        Put<i32>(payload, 2);
        payload += "/e";
        Put<i32>(payload, 18);
        payload += std::string(18, 'q');
        return OnePacket(id, payload, messageId);
    }

    // The legitimate client: a requester of this process.
    class TClient {
    public:
        explicit TClient(int serverPort) : Peer_(NPakrelTesting::Loopback(serverPort)) {
            Requester_ = CreateUdpHttp(0, Collector_, -1);
        }

        // Seconds until `size` bytes came back, or a negative number when no
        // answer came within `bound` seconds.
        double RoundTrip(size_t size, double bound = 60) {
            const TString data = NPakrelTesting::Pattern(size, ++Count_);
            const TGUID id{{Count_, 77, 77, 77}};
            const double start = Now();
            Requester_->SendRequest(Peer_, "/legit", data, id);
            const bool done = Collector_->WaitFor([&] { return Collector_->Results.size() >= Count_; }, bound);
            const double seconds = Now() - start;
            std::lock_guard<std::mutex> g(Collector_->Lock());
            if (!done || Collector_->Results.back()->Ok != TUdpRequestResult::Answered ||
                Collector_->Results.back()->Data != data) {
                ++Failures;
                return -1;
            }
            return seconds;
        }

        int Failures = 0;

    private:
        NPakrel::TUdpAddress Peer_;
        TIntrusivePtr<NUdpHttpTesting::TWaitingCollector> Collector_ =
            MakeIntrusive<NUdpHttpTesting::TWaitingCollector>();
        TIntrusivePtr<IRequester> Requester_;
        ui32 Count_ = 0;
    };

    double MiB(double bytes) {
        return bytes / (1 << 20);
    }

    // Processor seconds a datagram of an incomplete transfer costs the server
    // with `count` held at the end.
    double CpuPerDatagram(int count) {
        TServer server;
        TClient client(server.Port);
        client.RoundTrip(100);
        TForger forger(server.Port);
        // The server's own cost of waiting, per second.
        double cpu = server.Cpu();
        Sleep(1);
        const double idle = server.Cpu() - cpu;
        cpu = server.Cpu();
        const double start = Now();
        for (int n = 0; n < count; ++n) {
            forger.Send(IncompleteDatagram(static_cast<ui32>(n + 1)), -1);
            if (n % 5 == 4) {
                Sleep(0.0001);  // a few at a time, as from many peers: a step for each few
            }
        }
        Sleep(0.5);
        const double spent = server.Cpu() - cpu - idle * (Now() - start);
        if (client.RoundTrip(100) < 0) {
            printf("  the legitimate request was not answered\n");
        }
        return spent / count;
    }

    void Cpu() {
        const double few = CpuPerDatagram(5000);
        const double many = CpuPerDatagram(40000);
        printf("cpu: %.2f us a datagram with 5 000 incomplete transfers, %.2f us with 40 000: ratio %.2f\n", few * 1e6,
               many * 1e6, many / few);
    }

    // A server, a legitimate client that was answered once, a forger, and the
    // server's heap and the time when the forger began.
    struct TSetup {
        TServer Server;
        TClient Client{Server.Port};
        TForger Forger{Server.Port};
        double Before = (Client.RoundTrip(1000), Server.Heap());
        double Start = Now();
    };

    void Unacked() {
        TSetup setup;
        TServer& server = setup.Server;
        TClient& client = setup.Client;
        TForger& forger = setup.Forger;
        const double before = setup.Before;
        const double start = setup.Start;
        ui32 id = 0;
        for (; id < 20000; ++id) {
            forger.Send(RequestDatagram(id + 1, 1000000 + id), 0);
            if (id % 100 == 99) {
                Sleep(0.02);
            }
        }
        printf("unacked: 20 000 requests sent in %.1f s; heap +%.1f MiB\n", Now() - start, MiB(server.Heap() - before));
        double worst = 0;
        for (int t = 5; t <= 130; t += 5) {
            while (Now() - start < t) {
                Sleep(0.05);
                forger.Drain();
            }
            ++id;
            forger.Send(RequestDatagram(id, 1000000 + id), 0);
            worst = std::max(worst, client.RoundTrip(1000));
            if (t % 25 == 0 || t == 130) {
                printf("  at %3d s: heap +%.2f MiB\n", t, MiB(server.Heap() - before));
            }
        }
        printf("  a legitimate request took at most %.3f s; %d not answered\n", worst, client.Failures);
    }

    void Finished() {
        TSetup setup;
        TServer& server = setup.Server;
        TClient& client = setup.Client;
        const double before = setup.Before;
        const double start = setup.Start;
        double worst = 0;
        std::string payload = "x";  // no payload type of a requester: dropped once whole
        for (ui32 n = 0; n < 1000000; ++n) {
            setup.Forger.Send(OnePacket(n / 4 + 1, payload, 5000000 + n), static_cast<int>(n % 4));
            if (n % 200 == 199) {
                Sleep(0.004);
            }
            if (n % 100000 == 99999) {
                worst = std::max(worst, client.RoundTrip(1000));
            }
        }
        Sleep(1);
        setup.Forger.Drain();
        printf("finished: 1 000 000 one-packet messages from 4 pairs in %.1f s: heap +%.1f MiB\n", Now() - start,
               MiB(server.Heap() - before));
        printf("  a legitimate request took at most %.3f s; %d not answered\n", worst, client.Failures);
    }

    void Flood() {
        TServer server;
        TClient client(server.Port);
        client.RoundTrip(1 << 20);
        double quiet = 1e9;
        for (int i = 0; i < 5; ++i) {
            quiet = std::min(quiet, client.RoundTrip(1 << 20));
        }
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            TForger forger(server.Port);
            ui32 id = 0;
            while (!stop) {
                for (int i = 0; i < 10; ++i, ++id) {
                    forger.Send(RequestDatagram(id + 1, 9000000 + id), 0);
                }
                Sleep(0.01);  // 1 000 a second
            }
        });
        Sleep(30);  // the answers pile up to their bound
        double worst = 0;
        double best = 1e9;
        for (int i = 0; i < 5; ++i) {
            const double t = client.RoundTrip(1 << 20);
            worst = std::max(worst, t);
            best = std::min(best, t);
        }
        stop = true;
        flood.join();
        printf(
            "flood: a 1 MiB request alone %.1f ms; while 1 000 unacknowledged requests a second arrive %.1f ms "
            "(worst %.1f ms), ratio %.2f; %d not answered\n",
            quiet * 1e3, best * 1e3, worst * 1e3, best / quiet, client.Failures);
    }

    void Shutdown() {
        for (int round = 0; round < 3; ++round) {
            TServer server;
            TForger forger(server.Port);
            for (int n = 0; n < 40000; ++n) {
                forger.Send(IncompleteDatagram(static_cast<ui32>(n + 1)), -1);
                forger.Send(RequestDatagram(static_cast<ui32>(n + 1), 7000000 + static_cast<ui64>(n)), 0);
                if (n % 100 == 99) {
                    Sleep(0.004);
                }
            }
            Sleep(1);
            printf("shutdown: stopped %.3f s after SIGTERM\n", server.Terminate());
        }
    }

    // A process of its own that sends one datagram to the server again and
    // again from one loopback socket, as fast as it can, for `seconds`, and
    // reads back whatever comes to that socket.
    class TFlooder {
    public:
        struct TCounts {
            double Sent = 0;
            double Replies = 0;
        };

        // `probe`: Probes that name this socket's port, so that each reply
        // comes back here; else the same bytes with a wrong header checksum.
        TFlooder(int serverPort, bool probe, double seconds) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in from = {};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
            socklen_t length = sizeof(from);
            getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length);
            std::string datagram(4, '\0');
            Put<ui32>(datagram, 0);
            datagram.push_back(NPakrel::Probe);
            datagram.append(reinterpret_cast<const char*>(&from.sin_port), 2);
            datagram.append(2, '\0');
            sockaddr_in6 to6 = {};
            to6.sin6_family = AF_INET6;
            to6.sin6_port = htons(static_cast<ui16>(serverPort));
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &to6.sin6_addr);
            ui32 sum = NPakrel::HeaderChecksum(datagram.data(), static_cast<int>(datagram.size()), to6);
            if (!probe) {
                sum = ~sum;
            }
            memcpy(datagram.data(), &sum, 4);
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = to6.sin6_port;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            int counts[2];
            if (pipe(counts) != 0) {
                exit(1);
            }
            Pid_ = fork();
            if (Pid_ == 0) {
                // Only system calls from here: the parent has threads.
                close(counts[0]);
                TCounts got;
                const double end = Now() + seconds;
                char buf[9000];
                // 64 datagrams a system call: the most one process sends.
                iovec iov = {datagram.data(), datagram.size()};
                mmsghdr batch[64] = {};
                for (mmsghdr& m : batch) {
                    m.msg_hdr.msg_name = &to;
                    m.msg_hdr.msg_namelen = sizeof(to);
                    m.msg_hdr.msg_iov = &iov;
                    m.msg_hdr.msg_iovlen = 1;
                }
                for (ui64 n = 0;; ++n) {
                    const int sent = sendmmsg(fd, batch, 64, 0);
                    got.Sent += sent > 0 ? sent : 0;
                    if (n % 16 == 15) {
                        while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
                            got.Replies += 1;
                        }
                        if (Now() >= end) {
                            break;
                        }
                    }
                }
                (void)!write(counts[1], &got, sizeof(got));
                _exit(0);
            }
            close(fd);
            close(counts[1]);
            Counts_ = counts[0];
            End = Now() + seconds;
        }

        // What it sent and got back, once it ended.
        TCounts Wait() {
            TCounts got;
            if (read(Counts_, &got, sizeof(got)) != sizeof(got)) {
                fprintf(stderr, "the flooder is gone\n");
            }
            close(Counts_);
            waitpid(Pid_, nullptr, 0);
            Pid_ = -1;
            return got;
        }

        ~TFlooder() {
            if (Pid_ > 0) {
                kill(Pid_, SIGKILL);
                waitpid(Pid_, nullptr, 0);
                close(Counts_);
            }
        }

        double End = 0;

    private:
        pid_t Pid_ = -1;
        int Counts_ = -1;
    };

    // Datagrams the kernel dropped at the socket on UDP port `port` since it
    // opened (its receive buffer was full).
    double SocketDrops(int port) {
        FILE* f = fopen("/proc/net/udp6", "r");
        if (!f) {
            return 0;
        }
        char line[512];
        double drops = 0;
        while (fgets(line, sizeof(line), f)) {
            unsigned local = 0;
            double last = 0;
            const char* colon = strchr(line, ':');
            const char* portAt = colon ? strchr(colon + 1, ':') : nullptr;
            const char* end = strrchr(line, ' ');
            if (portAt && end && sscanf(portAt + 1, "%x", &local) == 1 && static_cast<int>(local) == port &&
                sscanf(end, "%lf", &last) == 1) {
                drops += last;
            }
        }
        fclose(f);
        return drops;
    }

    double Median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? -1 : values[values.size() / 2];
    }

    // One row of the 16 MiB echo: its times in one setting.
    struct TEchoRow {
        const char* Name;
        std::vector<double> Times;  // in order; 1e9 for an echo that failed
    };

    // One form's rows, and whether its goal was met.
    struct TEchoForm {
        std::vector<TEchoRow> Rows;
        bool Met = true;
    };

    // The 16 MiB echo alone and under each flood, with this process's client
    // and a new server in one form: data in same-host segments (`segments`),
    // or in datagrams as to a peer on another machine. The server is forked
    // after the form is set, so it answers in that form too. Prints the
    // form's table and returns its rows.
    TEchoForm FloodsIn(bool segments) {
        NKivPakrel::NPrivate::SetSegmentsAllowed(segments);
        constexpr size_t Size = 16 << 20;
        constexpr double Seconds = 40;
        TServer server;
        TClient client(server.Port);
        client.RoundTrip(Size);
        std::vector<double> alone;
        for (int i = 0; i < 5; ++i) {
            alone.push_back(client.RoundTrip(Size));
        }
        TEchoForm form{{{"alone", alone}}};
        const double control = Median(alone);
        const double bound = std::max(4 * control, 10.0);
        printf("  %s\n", segments ? "same-host segments" : "network form (segments off)");
        printf("  %-13s %8s %8s %8s %7s %7s %7s %12s %10s %10s %9s\n", "16 MiB echo", "first s", "median s", "worst s",
               "ratio", "worst", "echoes", "server cpu s", "flood /s", "replies/s", "dropped");
        printf("  %-13s %8.2f %8.2f %8.2f %7.2f %7.2f %7zu\n", "alone", alone[0], control,
               *std::max_element(alone.begin(), alone.end()), 1.0,
               *std::max_element(alone.begin(), alone.end()) / control, alone.size());
        fflush(stdout);
        for (const bool probe : {true, false}) {
            const double cpu = server.Cpu();
            const double drops = SocketDrops(server.Port);
            TFlooder flooder(server.Port, probe, Seconds);
            Sleep(1);
            // Echoes one after another while the flood lasts; one that ends
            // after it is not counted (the first one must not).
            std::vector<double> times;
            while (Now() < flooder.End - 1) {
                const double t = client.RoundTrip(Size, 120);
                if (Now() > flooder.End) {
                    break;
                }
                times.push_back(t < 0 ? 1e9 : t);
            }
            const TFlooder::TCounts counts = flooder.Wait();
            const double spent = server.Cpu() - cpu;
            const double dropped = SocketDrops(server.Port) - drops;
            const char* name = probe ? "under Probes" : "under junk";
            form.Rows.push_back({name, times});
            if (times.empty()) {
                printf("  %-13s no echo ended before the flood did\n", name);
                form.Met = false;
                continue;
            }
            const double median = Median(times);
            const double worst = *std::max_element(times.begin(), times.end());
            printf("  %-13s %8.2f %8.2f %8.2f %7.2f %7.2f %7zu %12.1f %10.0f %10.1f %8.1f%%\n", name, times[0], median,
                   worst, median / control, worst / control, times.size(), spent, counts.Sent / Seconds,
                   counts.Replies / Seconds, 100 * dropped / std::max(counts.Sent, 1.0));
            form.Met = form.Met && worst <= bound;
            fflush(stdout);
        }
        form.Met = form.Met && client.Failures == 0;
        printf(
            "  goal: every echo under either flood within %.1f s (4 times the median alone, 10 s at least) and "
            "before the flood ends (%.0f s): %s; %d failed\n",
            bound, Seconds, form.Met ? "met" : "not met", client.Failures);
        NKivPakrel::NPrivate::SetSegmentsAllowed(true);
        return form;
    }

    void Floods() {
        cpu_set_t cores;
        CPU_ZERO(&cores);
        sched_getaffinity(0, sizeof(cores), &cores);
        printf("floods: on %d cores shared by the server, its client and the flooder\n", CPU_COUNT(&cores));
        const TEchoForm segmentsForm = FloodsIn(true);
        const TEchoForm networkForm = FloodsIn(false);
        const std::vector<TEchoRow>& segments = segmentsForm.Rows;
        const std::vector<TEchoRow>& network = networkForm.Rows;
        // Each form's median and worst, and their ratios to that form's echo alone.
        printf("  side by side: 16 MiB echo, same-host segments | network form\n");
        printf("  %-13s %8s %8s %7s %7s | %8s %8s %7s %7s\n", "", "median s", "worst s", "ratio", "worst", "median s",
               "worst s", "ratio", "worst");
        const double controls[2] = {Median(segments[0].Times), Median(network[0].Times)};
        for (size_t row = 0; row < segments.size() && row < network.size(); ++row) {
            printf("  %-13s", segments[row].Name);
            for (int form = 0; form < 2; ++form) {
                const std::vector<double>& times = (form ? network : segments)[row].Times;
                fputs(form ? " |" : "", stdout);
                if (times.empty()) {
                    printf(" %8s %8s %7s %7s", "-", "-", "-", "-");
                    continue;
                }
                const double median = Median(times);
                const double worst = *std::max_element(times.begin(), times.end());
                printf(" %8.2f %8.2f %7.2f %7.2f", median, worst, median / controls[form], worst / controls[form]);
            }
            printf("\n");
        }
        printf("  goal: same-host segments %s, network form %s\n", segmentsForm.Met ? "met" : "not met",
               networkForm.Met ? "met" : "not met");
    }

    void Shm() {
        TServer server;
        TClient client(server.Port);
        const double seconds = client.RoundTrip(300000000, 300);
        if (seconds < 0) {
            printf("shm: 300 000 000 bytes were not answered\n");
        } else {
            printf("shm: 300 000 000 bytes there and back in %.2f s\n", seconds);
        }
    }
}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    struct TPart {
        const char* Name;
        void (*Run)();
    };
    for (const TPart& part : {TPart{"cpu", Cpu}, TPart{"unacked", Unacked}, TPart{"finished", Finished},
                              TPart{"flood", Flood}, TPart{"shutdown", Shutdown}, TPart{"shm", Shm},
                              TPart{"floods", Floods}}) {
        if (only.empty() || only == part.Name) {
            part.Run();
            fflush(stdout);
        }
    }
    return 0;
}
