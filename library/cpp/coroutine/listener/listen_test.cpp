/*
 * Runs the listener with each poller kind: accepting over IPv4 and IPv6 loopback and stopping from
 * a coroutine, reporting errors on a broken listening socket without starving other coroutines,
 * and failing Listen on a port that is already listening. TRecorder logs each callback, so the
 * tests check ports, families, error texts and stop counts after RunScheduler.
 */
#include "library/cpp/coroutine/listener/listen.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "library/cpp/coroutine/engine/network.h"
#include "library/cpp/coroutine/engine/testing/pollers.h"
#include "util/generic/exception.h"

using NCoroTesting::TPerPoller;

namespace {
    constexpr ui32 StackSize = 64 * 1024;

    // A port the kernel just handed out and that nothing listens on now.
    ui16 FreePort(int family) {
        // Binds a probe socket to port 0 on loopback so the kernel picks a port, reads it back
        // with getsockname, and frees it when the probe closes on return.
        TSocketHandle probe(socket(family, SOCK_STREAM, 0));
        sockaddr_storage addr{};
        // Set in either branch before bind uses it.
        socklen_t len;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&addr);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            len = sizeof(*in6);
        }
        EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }

    ui16 PortOf(const sockaddr* addr) {
        return ntohs(addr->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(addr)->sin_port
                                                : reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
    }

    struct TRecorder: public TContListener::ICallBack {
        // Records the family and ports of each connection; with Keep the socket moves into Kept
        // and -1 tells the listener not to close it.
        void OnAcceptFull(const TContListener::TAcceptedSocket& accepted) override {
            Families.push_back(accepted.Remote->SockAddr()->sa_family);
            RemotePorts.push_back(PortOf(accepted.Remote->SockAddr()));
            LocalPorts.push_back(PortOf(accepted.Local->SockAddr()));
            if (Keep) {
                Kept.emplace_back(*accepted.Socket);
                *accepted.Socket = -1;
            }
        }

        void OnError() override { Errors.push_back(CurrentExceptionText()); }

        // Counts loop ends, then lets the default close the socket and checks that it left -1.
        void OnStop(int* socket) override {
            ++Stops;
            ICallBack::OnStop(socket);
            EXPECT_EQ(*socket, -1);
        }

        bool Keep = true;
        std::vector<int> Families;
        std::vector<ui16> RemotePorts;
        std::vector<ui16> LocalPorts;
        std::vector<TSocketHandle> Kept;
        std::vector<TString> Errors;
        int Stops = 0;
    };
}  // namespace

class ListenerTest: public TPerPoller {};
VESKLER_FOR_EACH_POLLER(ListenerTest);

TEST_P(ListenerTest, AcceptsOnIPv4AndIPv6LoopbackAndStopsCleanly) {
    TContExecutor executor(StackSize, MakePoller());
    TRecorder recorder;
    TContListener::TOptions options;
    options.DeferAccept = false;  // the clients below send nothing
    TContListener listener(&recorder, &executor, options);
    const ui16 port4 = FreePort(AF_INET);
    const ui16 port6 = FreePort(AF_INET6);
    listener.Bind(TNetworkAddress("127.0.0.1", port4));
    listener.Bind(TNetworkAddress("::1", port6));
    listener.Listen();
    std::vector<ui16> clientPorts;
    executor.Create([&](TCont* cont) {
        // One client per address, in turn; waiting until the listener logged each connection
        // before the next fixes the order checked below: IPv4, then IPv6.
        for (const auto& [host, port] : {std::pair<const char*, ui16>{"127.0.0.1", port4}, {"::1", port6}}) {
            TNetworkAddress addr(host, port);
            TSocketHandle client;
            // 1000 is a millisecond here, so the deadline is two seconds.
            ASSERT_EQ(ContConnectD(cont, client, *addr.Info(), DeadlineAfter(cont->Executor()->Now(), 2000000)), 0);
            sockaddr_storage local{};
            socklen_t len = sizeof(local);
            getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
            clientPorts.push_back(PortOf(reinterpret_cast<sockaddr*>(&local)));
            while (recorder.Families.size() < clientPorts.size()) {
                cont->SleepUntil(DeadlineAfter(cont->Executor()->Now(), 1000));
            }
        }
        // Called from a coroutine, so it returns only after both accept loops have ended and
        // called OnStop.
        listener.Stop();
        // After Stop both loops are gone and every socket is closed.
        EXPECT_EQ(recorder.Stops, 2);
        // Stop nulled the implementation, so both calls throw "not running".
        EXPECT_THROW(listener.Listen(), kexception);
        EXPECT_THROW(listener.Bind(TNetworkAddress("127.0.0.1", port4)), kexception);
    }, "client");
    executor.RunScheduler();
    EXPECT_EQ(recorder.Families, (std::vector<int>{AF_INET, AF_INET6}));
    EXPECT_EQ(recorder.RemotePorts, clientPorts);
    EXPECT_EQ(recorder.LocalPorts, (std::vector<ui16>{port4, port6}));
    EXPECT_TRUE(recorder.Errors.empty());
    // Zero means every coroutine, the accept loops included, has ended and freed its stack.
    EXPECT_EQ(executor.Allocated(), 0u);
}

TEST_P(ListenerTest, BrokenListeningSocketReportsErrorsWithoutSpinning) {
    TContExecutor executor(StackSize, MakePoller());
    TRecorder recorder;
    TContListener::TOptions options;
    options.DeferAccept = false;
    TContListener listener(&recorder, &executor, options);
    listener.Bind(TNetworkAddress("127.0.0.1", FreePort(AF_INET)));
    listener.Listen();
    int ticks = 0;
    ui64 brokenFor = 0;
    executor.Create([&](TCont* cont) {
        cont->Yield();  // the accept loop waits by now
        // Break the listening socket under the loop: every accept now fails.
        for (int fd = 0; fd < 1024; ++fd) {
            sockaddr_storage addr{};
            socklen_t len = sizeof(addr);
            int listening = 0;
            socklen_t optLen = sizeof(listening);
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
                getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 && listening) {
                shutdown(fd, SHUT_RDWR);
            }
        }
        // Other coroutines keep their turns while the loop fails.
        const ui64 start = cont->Executor()->Now();
        // Twenty sleeps of a millisecond; reaching 20 shows the failing loop leaves this coroutine
        // its turns.
        for (; ticks < 20; ++ticks) {
            cont->SleepUntil(DeadlineAfter(cont->Executor()->Now(), 1000));
        }
        brokenFor = cont->Executor()->Now() - start;
        listener.Stop();
    }, "breaker");
    executor.RunScheduler();
    EXPECT_EQ(ticks, 20);
    ASSERT_FALSE(recorder.Errors.empty());
    // Every failed accept is followed by a pause of a millisecond, however
    // slowly the machine runs; the cancelled pause of Stop adds one.
    EXPECT_LE(recorder.Errors.size(), brokenFor / 1000 + 2);
    EXPECT_NE(recorder.Errors.front().find("can not accept"), std::string::npos);
    // One bound socket, so one accept loop and one OnStop.
    EXPECT_EQ(recorder.Stops, 1);
}

// Not run per poller: the failure comes from listen itself, before any poller is involved.
TEST(Listener, SecondListenerOnABoundPortFailsToListen) {
    TContExecutor executor(StackSize, IPollerFace::Construct(EContPoller::Epoll));
    TRecorder recorder;
    TContListener listener(&recorder, &executor);
    const ui16 port = FreePort(AF_INET);
    listener.Bind(TNetworkAddress("127.0.0.1", port));
    TContListener::TOptions options;
    TContListener other(&recorder, &executor, options);
    other.Bind(TNetworkAddress("127.0.0.1", port));  // SO_REUSEADDR allows a second bind before listen
    // The first listener listens, so listen on the second socket bound to the same port fails and
    // throws TSystemError.
    listener.Listen();
    try {
        other.Listen();
        FAIL() << "two listeners on one port";
    } catch (const TSystemError& exc) {
        EXPECT_NE(std::string(exc.what()).find("listen failed"), std::string::npos) << exc.what();
    }
    // Called outside a coroutine: the first listener's loop is cancelled and ends during
    // RunScheduler, without OnStop; the second never started one.
    listener.Stop();
    other.Stop();
    executor.RunScheduler();  // the cancelled loops end
    EXPECT_EQ(executor.Allocated(), 0u);
}
