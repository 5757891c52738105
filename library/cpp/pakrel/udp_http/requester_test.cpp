// Requesters on loopback: creation, round trips in the network and the
// same-host form, stopping without waiting and draining on destruction.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/socket/testing/child.h"
#include "library/cpp/pakrel/udp_http/testing/stop_at_end.h"
#include "library/cpp/pakrel/udp_http/testing/waiting_collector.h"
#include "library/cpp/pakrel/udp_http/udp_http.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "util/system/testing/syscall_filter.h"

using namespace NKivPakrel;
using namespace NUdpHttpTesting;
using NPakrelTesting::Loopback;
using NPakrelTesting::RunTestInChild;
using NPakrelTesting::TChildRun;
using NPakrelTesting::TFullDescriptorTable;
using NPakrelTesting::Pattern;

namespace {
    // Answers every request with its own data reversed.
    TIntrusivePtr<TWaitingCollector> Reverser(IRequester** server) {
        auto collector = MakeIntrusive<TWaitingCollector>();
        collector->OnRequest = [server](TIncomingUdpRequest& request) {
            TVector<char> reply(request.Data.rbegin(), request.Data.rend());
            (*server)->SendResponse(request.ReqId, &reply);
        };
        return collector;
    }

    TGUID RequesterGuid(ui32 n) {
        return TGUID{{n, 0x5151, 0x7777, 0x9999}};
    }

    // Waits until `server` holds `n` incoming requests; fails with the answer
    // when a request of `client` ended first, as one that never reaches the
    // server does at its deadline.
    ::testing::AssertionResult ServerHolds(TWaitingCollector& server, size_t n, TWaitingCollector& client) {
        while (!server.WaitFor([&] { return server.Incoming.size() >= n; }, 0.01)) {
            std::lock_guard<std::mutex> g(client.Lock());
            if (!client.Results.empty()) {
                return ::testing::AssertionFailure()
                       << "a request ended before the server held it: " << client.Results[0]->Error;
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Whether thread `tid` of this process sleeps (state S in its stat).
    bool Sleeps(pid_t tid) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
        char stat[512] = {};
        FILE* file = fopen(path, "r");
        if (!file) {
            return false;
        }
        const size_t n = fread(stat, 1, sizeof(stat) - 1, file);
        fclose(file);
        const char* end = strrchr(stat, ')');  // the name before it may hold anything
        return n > 0 && end && end[1] == ' ' && end[2] == 'S';
    }
}  // namespace

TEST(PakrelRequester, PortZeroGetsARealPortAndABusyPortFails) {
    auto requester = CreateUdpHttp(0, MakeIntrusive<TWaitingCollector>(), -1);
    const int port = requester->GetPort();
    EXPECT_GT(port, 0);
    try {
        CreateUdpHttp(port, MakeIntrusive<TWaitingCollector>(), -1);
        ADD_FAILURE() << "a second requester bound the same port";
    } catch (const kexception& e) {
        EXPECT_NE(TString(e.what()).find("pakrel can't bind port=" + TString(std::to_string(port).c_str())),
                  TString::npos)
            << e.what();
    }
}

// Runs only inside the child of OutOfDescriptorsFailsWithoutAPortAndKeepsNothing:
// its descriptor table is full.
TEST(PakrelRequesterChild, OutOfDescriptors) {
    if (!getenv("PAKREL_REQUESTER_CHILD")) {
        GTEST_SKIP() << "runs as a child process only";
    }
    IRequester* serverRaw = nullptr;
    auto server = CreateUdpHttp(0, Reverser(&serverRaw), -1);
    serverRaw = server.Get();
    auto collector = MakeIntrusive<TWaitingCollector>();
    TIntrusivePtr<IRequester> made;
    int failures = 0;
    {
        TFullDescriptorTable table;
        ASSERT_EQ(TFullDescriptorTable::FreeSlots(), 0u);
        // One slot more each time: every attempt that fails does so whole and
        // gives back what it opened, until one has enough.
        for (size_t spare = 0; spare < 64 && !made; ++spare) {
            ASSERT_TRUE(table.Free(spare ? 1 : 0));
            try {
                made = CreateUdpHttp(0, collector, -1);
            } catch (const kexception& e) {
                ++failures;
                EXPECT_STREQ(e.what(), "library/cpp/kiv/pakrel_udp_http:803: pakrel can't bind random port");
                EXPECT_EQ(TFullDescriptorTable::FreeSlots(), spare) << "a failed attempt kept descriptors";
            }
        }
    }
    EXPECT_GE(failures, 2);  // no epoll instance, then no socket
    ASSERT_TRUE(made);
    made->SendRequest(Loopback(server->GetPort()), "/r", "abc", RequesterGuid(1));
    collector->WaitFor([&] { return collector->Results.size() == 1; });
    EXPECT_EQ(collector->Results[0]->Ok, TUdpRequestResult::Answered) << collector->Results[0]->Error;
    EXPECT_EQ(collector->Results[0]->Data, "cba");
}

TEST(PakrelRequester, OutOfDescriptorsFailsWithoutAPortAndKeepsNothing) {
    const TChildRun run = RunTestInChild("PakrelRequesterChild.OutOfDescriptors", {"PAKREL_REQUESTER_CHILD=1"});
    EXPECT_TRUE(run.Passed) << run.Output;
}

namespace {
    // The write end of a pipe to the parent, in the child of
    // WithoutRandomBytesRequestsFailAndTheWorkerGoesOn.
    constexpr char PortPipe[] = "PAKREL_REQUESTER_PORT_PIPE";

    bool TellPort(int fd, int port) {
        return write(fd, &port, sizeof(port)) == static_cast<ssize_t>(sizeof(port));
    }

    // In the child, on a thread that cannot have random bytes: a requester's
    // own request fails, and one served for the parent (told the server's
    // port through `fd`) ends without its answer.
    void ServeWithoutRandomBytes(int fd) {
        IRequester* serverRaw = nullptr;
        auto serverCollector = Reverser(&serverRaw);
        auto server = MakeIntrusive<TUdpHttp>(0, serverCollector, -1);
        serverRaw = server.Get();  // before its worker starts: the request comes through the parent
        ASSERT_TRUE(server->Start());
        TIntrusivePtr<IRequester> serving = server;
        TStopAtEnd stopServer(serving);  // a failed test ends rather than drain for ever
        auto collector = MakeIntrusive<TWaitingCollector>();
        auto client = CreateUdpHttp(0, collector, -1);
        // Each waits for a pass or two of a worker; the rest is room for a
        // sanitizer on a busy core.
        const double bound = 300 * TUdpHttp::MaxPassSleep;

        // A request fails at once, with the reason.
        client->SendRequest(Loopback(server->GetPort()), "/", "x", RequesterGuid(1));
        ASSERT_TRUE(collector->WaitFor([&] { return !collector->Results.empty(); }, bound));
        {
            std::lock_guard<std::mutex> g(collector->Lock());
            EXPECT_EQ(collector->Results[0]->Ok, TUdpRequestResult::Failed);
            const TString& error = collector->Results[0]->Error;
            EXPECT_TRUE(error.StartsWith("request failed: ") && error.Contains("no random bytes")) << error;
        }
        // A request served whose answer cannot go ends as if its transfer had
        // failed: the server is idle again, as a drain at destruction waits for.
        ASSERT_TRUE(TellPort(fd, server->GetPort()));
        ASSERT_TRUE(serverCollector->WaitFor([&] { return !serverCollector->Incoming.empty(); }, bound));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
        while (!server->IsIdle() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(server->IsIdle()) << "the served request outlived its answer";
        std::lock_guard<std::mutex> g(serverCollector->Lock());
        const TVector<char>& data = serverCollector->Incoming[0]->Data;
        EXPECT_EQ(std::string(data.begin(), data.end()), "served");
    }
}  // namespace

// Runs only inside the child of WithoutRandomBytesRequestsFailAndTheWorkerGoesOn:
// getrandom and opening files are refused, so no transfer id can be had, and
// every Send of a host throws. The filter goes on a thread of its own, which
// the requesters' workers inherit it from; the main thread keeps opening
// files, as the sanitizers' checks at exit need.
TEST(PakrelRequesterChild, NoRandomBytes) {
    const char* pipe = getenv(PortPipe);
    if (!pipe) {
        GTEST_SKIP() << "runs as a child process only";
    }
    const int fd = atoi(pipe);
    std::vector<std::pair<long, int>> refused{{__NR_getrandom, ENOSYS}};
    for (const long call : OpenCalls()) {
        refused.emplace_back(call, EACCES);
    }
    bool filtered = false;
    std::thread refusing([&] {
        filtered = RefuseCalls(refused);
        if (filtered) {
            ServeWithoutRandomBytes(fd);
        }
    });
    refusing.join();
    if (!filtered) {
        TellPort(fd, 0);
        GTEST_SKIP() << "no seccomp filter here to refuse getrandom";
    }
}

// Where the kernel gives no random bytes a host's Send throws; the requester
// fails what was to go rather than ending the process from its worker.
TEST(PakrelRequester, WithoutRandomBytesRequestsFailAndTheWorkerGoesOn) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFD, 0), 0);  // for the child
    TChildRun run;
    std::thread child([&] {
        run = RunTestInChild("PakrelRequesterChild.NoRandomBytes", {std::string(PortPipe) + "=" + std::to_string(fds[1])});
        TellPort(fds[1], -1);  // behind the child's port, if it told one
    });
    // The child tells its port as soon as it has one, after a pass or two of
    // its workers, or the thread tells -1 once the child ended without; the
    // bound is room for a sanitizer on a busy core.
    pollfd told{fds[0], POLLIN, 0};
    int port = -1;
    if (poll(&told, 1, static_cast<int>(300 * TUdpHttp::MaxPassSleep * 1000)) == 1 &&
        read(fds[0], &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port))) {
        port = -1;
    }
    TIntrusivePtr<IRequester> client;
    TStopAtEnd stopClient(client);  // its request is never answered
    if (port > 0) {
        client = CreateUdpHttp(0, MakeIntrusive<TWaitingCollector>(), -1);
        client->SendRequest(Loopback(port), "/", "served", RequesterGuid(2));
    }
    child.join();
    close(fds[0]);
    close(fds[1]);
    if (port == 0 && run.Output.find("no seccomp filter") != std::string::npos) {
        GTEST_SKIP() << "no seccomp filter here to refuse getrandom";
    }
    EXPECT_GT(port, 0) << "the child told no port";
    EXPECT_TRUE(run.Passed) << run.Output;
}

TEST(PakrelRequester, RoundTripsInBothForms) {
    IRequester* serverRaw = nullptr;
    auto serverCollector = Reverser(&serverRaw);
    auto server = CreateUdpHttp(0, serverCollector, -1);
    serverRaw = server.Get();
    auto collector = MakeIntrusive<TWaitingCollector>();
    auto client = CreateUdpHttp(0, collector, -1);
    client->SetAckReporting();

    const size_t sizes[] = {0, 1, 1000, 1001, 65536, 3 << 20};
    for (bool ipv6 : {false, true}) {
        for (size_t i = 0; i < std::size(sizes); ++i) {
            client->SendRequest(Loopback(server->GetPort(), ipv6), "/r", Pattern(sizes[i], static_cast<ui32>(i)),
                                RequesterGuid(static_cast<ui32>(i + (ipv6 ? 100 : 0))));
        }
    }
    const size_t n = 2 * std::size(sizes);
    collector->WaitFor([&] { return collector->Results.size() == n; });
    std::lock_guard<std::mutex> g(collector->Lock());
    ASSERT_EQ(collector->Results.size(), n);
    for (const auto& result : collector->Results) {
        const ui32 i = result->ReqId.Words[0] % 100;
        TString expected = Pattern(sizes[i], i);
        const std::string reversed(expected.data(), expected.size());
        expected = TString(std::string(reversed.rbegin(), reversed.rend()).c_str(), expected.size());
        EXPECT_EQ(result->Ok, TUdpRequestResult::Answered) << result->Error;
        EXPECT_EQ(result->Data, expected) << sizes[i];
    }
    // A response may overtake its request's send result, which then reports
    // no ack: at most one ack per request, and only for requests sent.
    std::set<ui32> acked;
    for (const TGUID& id : collector->Acks) {
        const ui32 i = id.Words[0];
        EXPECT_TRUE(i % 100 < std::size(sizes) && i / 100 < 2) << i;
        EXPECT_TRUE(acked.insert(i).second) << "two acks for " << i;
    }
    EXPECT_LE(collector->Acks.size(), n);
    EXPECT_TRUE(collector->Canceled.empty());
}

TEST(PakrelRequester, NullResponseAnswersWithNoData) {
    IRequester* serverRaw = nullptr;
    auto serverCollector = MakeIntrusive<TWaitingCollector>();
    serverCollector->OnRequest = [&](TIncomingUdpRequest& r) { serverRaw->SendResponse(r.ReqId, nullptr); };
    auto server = CreateUdpHttp(0, serverCollector, -1);
    serverRaw = server.Get();
    auto collector = MakeIntrusive<TWaitingCollector>();
    auto client = CreateUdpHttp(0, collector, -1);
    client->SendRequest(Loopback(server->GetPort()), "/", "x", RequesterGuid(1));
    collector->WaitFor([&] { return collector->Results.size() == 1; });
    EXPECT_EQ(collector->Results[0]->Ok, TUdpRequestResult::Answered);
    EXPECT_EQ(collector->Results[0]->Data, "");
}

// The worker may leave its loop before StopNoWait takes the state lock (one
// run in a few hundred did); here it always does, and StopNoWait still
// answers the requests in flight on its caller's thread.
TEST(PakrelRequester, StopNoWaitAnswersRequestsInFlightOnTheCallingThread) {
    auto silent = MakeIntrusive<TWaitingCollector>();
    auto server = CreateUdpHttp(0, silent, -1);
    TStopAtEnd stopServer(server);  // it keeps both requests unanswered
    auto collector = MakeIntrusive<TWaitingCollector>();
    auto made = MakeIntrusive<TUdpHttp>(0, collector, -1);
    ASSERT_TRUE(made->Start());
    pid_t waiting = 0;  // the worker once it waits for the stop, under the collector's lock
    made->SetStopHook([&](TUdpHttp::EStopPoint point) {
        if (point == TUdpHttp::EStopPoint::WorkerWaits) {
            collector->Change([&] { waiting = gettid(); });
            return;
        }
        // Holds StopNoWait until the worker sleeps in its wait for it, or
        // answers in its place where it does not wait. The worker leaves its
        // loop within a pass and then sleeps at once; the rest of the bound
        // is room for a sanitizer on a busy core. Past it the test fails and
        // StopNoWait goes on, which lets a worker that spins go too.
        const double bound = 300 * TUdpHttp::MaxPassSleep;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
        pid_t worker = 0;
        const bool reached = collector->WaitFor(
            [&] {
                worker = waiting;
                return worker || !collector->Results.empty();
            },
            bound);
        EXPECT_TRUE(reached) << "the worker neither waited for StopNoWait nor answered in " << bound << " s";
        while (worker && !Sleeps(worker) && !collector->WaitFor([&] { return !collector->Results.empty(); }, 0.001)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the worker waits for StopNoWait without sleeping, " << bound << " s";
                break;
            }
        }
    });
    TIntrusivePtr<IRequester> client = made;
    made = nullptr;
    client->SendRequest(Loopback(server->GetPort()), "/", "one", RequesterGuid(1));
    client->SendRequest(Loopback(server->GetPort()), "/", "two", RequesterGuid(2));
    ASSERT_TRUE(ServerHolds(*silent, 2, *collector));
    client->StopNoWait();
    {
        std::lock_guard<std::mutex> g(collector->Lock());
        ASSERT_EQ(collector->Results.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(collector->Results[i]->Ok, TUdpRequestResult::Cancelled);
            EXPECT_EQ(collector->Results[i]->Error, "request canceled: inside TUdpHttp::StopNoWait()");
            EXPECT_EQ(collector->ResultThreads[i], std::this_thread::get_id());
        }
    }
    client = nullptr;
    EXPECT_EQ(collector->Results.size(), 2u);
}

namespace {
    // Keeps every result and throws from the first AddResponse: a collector
    // that fails inside StopNoWait.
    class TThrowsOnce: public TWaitingCollector {
    public:
        void AddResponse(TUdpRequestResult* result) override {
            TWaitingCollector::AddResponse(result);
            if (!Thrown_.exchange(true)) {
                throw kexception() << "collector failed";
            }
        }

    private:
        std::atomic<bool> Thrown_{false};
    };
}  // namespace

TEST(PakrelRequester, StopNoWaitThatThrowsLeavesTheRestToTheWorkerWhichEnds) {
    auto silent = MakeIntrusive<TWaitingCollector>();
    auto server = CreateUdpHttp(0, silent, -1);
    TStopAtEnd stopServer(server);  // it keeps both requests unanswered
    auto collector = MakeIntrusive<TThrowsOnce>();
    auto client = CreateUdpHttp(0, collector, -1);
    client->SendRequest(Loopback(server->GetPort()), "/", "one", RequesterGuid(1));
    client->SendRequest(Loopback(server->GetPort()), "/", "two", RequesterGuid(2));
    ASSERT_TRUE(ServerHolds(*silent, 2, *collector));
    EXPECT_THROW(client->StopNoWait(), kexception);
    // The worker leaves its loop within one pass and answers the other at
    // once; the rest of the bound is room for a sanitizer on a busy core.
    const bool answered =
        collector->WaitFor([&] { return collector->Results.size() == 2; }, 300 * TUdpHttp::MaxPassSleep);
    if (!answered) {
        client->StopNoWait();  // lets a worker that still waits go: the test ends with its failure
    }
    ASSERT_TRUE(answered) << "the worker still waits for a StopNoWait that threw";
    {
        std::lock_guard<std::mutex> g(collector->Lock());
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(collector->Results[i]->Ok, TUdpRequestResult::Cancelled);
            EXPECT_EQ(collector->Results[i]->Error, "request canceled: inside TUdpHttp::StopNoWait()");
        }
        EXPECT_EQ(collector->ResultThreads[0], std::this_thread::get_id());
        EXPECT_NE(collector->ResultThreads[1], std::this_thread::get_id());
    }
    client = nullptr;  // joins the worker
    EXPECT_EQ(collector->Results.size(), 2u);
}

// A request sent just before the stop may still wait in the queue its worker
// takes from; one sent after it has no worker at all. A requester whose worker
// never started holds both states for as long as the test looks.
TEST(PakrelRequester, StopNoWaitAnswersRequestsNoWorkerTookAndThoseSentAfterIt) {
    auto collector = MakeIntrusive<TWaitingCollector>();
    TIntrusivePtr<IRequester> client = MakeIntrusive<TUdpHttp>(0, collector, -1);
    client->SendRequest(Loopback(9), "/", "queued", RequesterGuid(1));
    EXPECT_TRUE(collector->Results.empty());
    client->StopNoWait();
    client->SendRequest(Loopback(9), "/", "late", RequesterGuid(2));
    std::lock_guard<std::mutex> g(collector->Lock());
    ASSERT_EQ(collector->Results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(collector->Results[i]->ReqId, RequesterGuid(static_cast<ui32>(i + 1)));
        EXPECT_EQ(collector->Results[i]->Ok, TUdpRequestResult::Cancelled);
        EXPECT_EQ(collector->Results[i]->Error, "request canceled: inside TUdpHttp::StopNoWait()");
        EXPECT_EQ(collector->ResultThreads[i], std::this_thread::get_id());
    }
}

TEST(PakrelRequester, DestructionWaitsForAnUnansweredIncomingRequest) {
    // Each pass of the worker reads the clock once; a pass 50 ms after one
    // made once Start returned (the host is made by then) shows that the
    // worker slept between them.
    auto seconds = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    std::atomic<int> passes{0};
    std::atomic<bool> slept{false};
    std::atomic<double> started{HUGE_VAL};
    double last = 0;
    auto silent = MakeIntrusive<TWaitingCollector>();
    auto made = MakeIntrusive<TUdpHttp>(0, silent, -1, [&] {
        const double now = seconds();
        ++passes;
        if (last >= started && now - last >= 0.05) {
            slept = true;
        }
        last = now;
        return now;
    });
    ASSERT_TRUE(made->Start());
    started = seconds();
    TIntrusivePtr<IRequester> server = made;
    made = nullptr;
    TStopAtEnd stopServer(server);
    auto collector = MakeIntrusive<TWaitingCollector>();
    auto client = CreateUdpHttp(0, collector, -1);
    client->SendRequest(Loopback(server->GetPort()), "/", "q", RequesterGuid(7));
    ASSERT_TRUE(ServerHolds(*silent, 1, *collector));
    for (int i = 0; i < 30000 && !slept; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(slept.load()) << "a running worker sleeps between passes";

    IRequester* raw = server.Get();
    std::atomic<bool> destroyed{false};
    const int before = passes.load();
    std::thread dropper([&] {
        server = nullptr;
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(destroyed.load());
    // Waiting for the answer it sleeps too (a pass each tenth of a second),
    // rather than spinning through passes.
    EXPECT_LT(passes.load() - before, 30);
    TVector<char> reply{'a'};
    raw->SendResponse(RequesterGuid(7), &reply);
    dropper.join();
    EXPECT_TRUE(destroyed.load());
    collector->WaitFor([&] { return collector->Results.size() == 1; });
    EXPECT_EQ(collector->Results[0]->Data, "a");
}

TEST(PakrelRequester, TooLargeDataThrows) {
    auto client = CreateUdpHttp(0, MakeIntrusive<TWaitingCollector>(), -1);
    TVector<char> huge;
    EXPECT_NO_THROW(client->SendResponse(RequesterGuid(1), &huge));
    EXPECT_THROW(CheckRequestSize(MaxPayloadData), TPayloadTooLarge);
}

namespace {
    // Segments in the system made by one of `pids`.
    int SegmentsOf(std::initializer_list<pid_t> pids) {
        shm_info info;
        const int top = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
        int count = 0;
        for (int i = 0; i <= top; ++i) {
            shmid_ds ds;
            if (shmctl(i, SHM_STAT, &ds) >= 0) {
                for (pid_t pid : pids) {
                    count += ds.shm_cpid == pid;
                }
            }
        }
        return count;
    }
}  // namespace

TEST(PakrelRequester, SameHostServerInAnotherProcess) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // Set before the port is told, so before any request; atomic because
        // that order passes through the parent, which the sanitizer cannot see.
        std::atomic<IRequester*> raw{nullptr};
        std::atomic<bool> quit{false};
        auto collector = MakeIntrusive<TWaitingCollector>();
        collector->OnRequest = [&](TIncomingUdpRequest& r) {
            quit = quit || r.Url == "quit";
            TVector<char> reply(r.Data.rbegin(), r.Data.rend());
            raw.load()->SendResponse(r.ReqId, &reply);
        };
        auto server = CreateUdpHttp(0, collector, -1);
        raw = server.Get();
        const int port = server->GetPort();
        if (write(fds[1], &port, sizeof(port)) != sizeof(port)) {
            _exit(2);
        }
        for (int i = 0; i < 60000 && !quit; ++i) {
            usleep(1000);
        }
        server = nullptr;  // drains: the last answer goes out first
        _exit(quit ? 0 : 1);
    }
    close(fds[1]);
    int port = 0;
    ASSERT_EQ(read(fds[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
    close(fds[0]);

    auto collector = MakeIntrusive<TWaitingCollector>();
    auto client = CreateUdpHttp(0, collector, -1);
    const size_t sizes[] = {1000, 1001, 4 << 20};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        client->SendRequest(Loopback(port), "/", Pattern(sizes[i], static_cast<ui32>(i)),
                            RequesterGuid(static_cast<ui32>(i)));
    }
    collector->WaitFor([&] { return collector->Results.size() == std::size(sizes); });
    {
        std::lock_guard<std::mutex> g(collector->Lock());
        EXPECT_EQ(collector->Results.size(), std::size(sizes));
        for (const auto& result : collector->Results) {
            const ui32 i = result->ReqId.Words[0];
            const TString sent = Pattern(sizes[i], i);
            EXPECT_EQ(result->Ok, TUdpRequestResult::Answered);
            ASSERT_EQ(result->Data.size(), sizes[i]);
            EXPECT_TRUE(std::equal(sent.begin(), sent.end(), std::string(result->Data.data(), result->Data.size()).rbegin()));
        }
    }
    client->SendRequest(Loopback(port), "quit", "", RequesterGuid(99));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    client = nullptr;
    EXPECT_EQ(SegmentsOf({getpid(), child}), 0) << "every segment is removed once attached";
}
