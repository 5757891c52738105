/*
 * Tests TTcpSocket and TTcpAcceptor over loopback; each parameterised test runs once for IPv4 and
 * once for IPv6. TConnected binds an acceptor to an ephemeral port, listens, and connects a client
 * to it, so each test starts with a connected Server and Client on one executor. Completions run
 * on the loop thread: TResult turns the first one into a future that the test thread blocks on.
 * Barrier waits for the loop to drain before any socket is destroyed. The cases cover large
 * partial writes, peer close, deadlines, cancel and close from another thread, service abort,
 * refused connects and bind errors.
 */
#include "library/cpp/kiv/asio/tcp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "library/cpp/kiv/asio/executor.h"
#include "library/cpp/kiv/asio/tcp_acceptor.h"
#include "util/network/pollerimpl.h"

using namespace NAsio;

namespace {
    // Deadlines are absolute PollerNow() values, so 30 * Millisecond adds 30000 units, read here
    // as microseconds.
    constexpr ui64 Millisecond = 1000;

    // The loopback address of `family`, or with `wildcard` the any-address.
    TEndpoint Local(int family, ui16 port, bool wildcard) {
        // Port 0 lets bind pick a free ephemeral port, which LocalPort reads back afterwards.
        if (family == AF_INET6) {
            sockaddr_in6 sin6{};
            sin6.sin6_family = AF_INET6;
            sin6.sin6_addr = wildcard ? in6addr_any : in6addr_loopback;
            sin6.sin6_port = htons(port);
            return TEndpoint(std::make_shared<NAddr::TIPv6Addr>(sin6));
        }
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        return TEndpoint(std::make_shared<NAddr::TIPv4Addr>(sin));
    }

    TEndpoint Loopback(int family, ui16 port) {
        return Local(family, port, false);
    }

    // Reads the port the kernel actually bound, so tests can bind to 0 and then connect to the
    // chosen port.
    ui16 LocalPort(int fd) {
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        // The port field is read through the struct that matches the stored family.
        return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                              : reinterpret_cast<sockaddr_in&>(ss).sin_port);
    }

    // A completion's code, delivered once.
    struct TResult {
        std::promise<TErrorCode> Code;
        std::atomic<int> Calls{0};

        TTcpSocket::THandler Handler() {
            return [this](TErrorCode code, IHandlingContext&) {
                // Only the first call sets the promise, because a second set_value would throw;
                // tests read Calls to prove that a completion ran exactly once.
                if (Calls.fetch_add(1) == 0) {
                    Code.set_value(code);
                }
            };
        }
        // May be called only once, since a second get_future throws.
        TErrorCode Get() { return Code.get_future().get(); }
    };

    // Waits until the loop has run everything scheduled before, including the
    // clean-up that follows a completion, so that sockets can go.
    void Barrier(TIOServiceExecutor& executor) {
        std::promise<void> done;
        // The posted lambda runs on the loop after everything queued before it; `done` stays alive
        // on this stack until it fires.
        executor.GetIOService().Post([&] { done.set_value(); });
        done.get_future().get();
    }

    // A listening acceptor and one connected pair on an executor.
    struct TConnected {
        explicit TConnected(int family)
            : Acceptor(Executor.GetIOService())
            , Server(Executor.GetIOService())
            , Client(Executor.GetIOService()) {
            TErrorCode error = 0;
            Acceptor.Bind(Loopback(family, 0), error);
            EXPECT_EQ(error, 0);
            EXPECT_EQ(listen(Acceptor.Native(), 16), 0);
            TResult accepted, connected;
            // Both results are awaited, and the connect's five-second deadline bounds a stalled
            // loopback.
            Acceptor.AsyncAccept(Server, accepted.Handler());
            Client.AsyncConnect(Loopback(family, LocalPort(Acceptor.Native())), connected.Handler(),
                                PollerNow() + 5000 * Millisecond);
            EXPECT_EQ(connected.Get(), 0);
            EXPECT_EQ(accepted.Get(), 0);
            // Accepted descriptors are left blocking; their owner decides.
            MakeSocketNonBlocking(Server.Native());
        }
        ~TConnected() {
            // After an abort the posted lambda would never run and the destructor would block
            // forever.
            if (!Aborted) {
                Barrier(Executor);
            }
        }

        // An aborted loop runs nothing more until the service goes.
        bool Aborted = false;

        // Declared before the sockets, so it is built first and destroyed last, after the
        // destructor's Barrier.
        TIOServiceExecutor Executor;
        TTcpAcceptor Acceptor;
        TTcpSocket Server;
        TTcpSocket Client;
    };

    class TTcpSocketFamilies: public ::testing::TestWithParam<int> {};

    class TStringBuffers: public TTcpSocket::IBuffers {
    public:
        // Copies the data and cuts it into partLen-byte parts, with the last one shorter: 10 bytes
        // at partLen 4 give 4, 4 and 2. Parts point into Data_, and Vec_ points into Parts_, which
        // is not resized afterwards.
        TStringBuffers(const std::string& data, size_t partLen) : Data_(data) {
            for (size_t i = 0; i < Data_.size(); i += partLen) {
                Parts_.push_back({Data_.data() + i, std::min(partLen, Data_.size() - i)});
            }
            Vec_ = {Parts_.data(), Parts_.size()};
        }
        TIoVector* GetIOvec() override { return &Vec_; }

    private:
        std::string Data_;
        std::vector<TIoVectorPart> Parts_;
        TIoVector Vec_;
    };
}  // namespace

INSTANTIATE_TEST_SUITE_P(Loopback, TTcpSocketFamilies, ::testing::Values(AF_INET, AF_INET6));

TEST_P(TTcpSocketFamilies, ManyPartsArriveWholeThroughPartialWrites) {
    TConnected c(GetParam());
    // 3000 parts (several writevs of at most 1024) and more bytes than the
    // socket buffers hold while nobody reads.
    std::string data(8 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // i * 7 alone repeats every 256 bytes; adding i / 4096 makes distant blocks differ, so
        // misplaced data fails the comparison.
        data[i] = char(i * 7 + i / 4096);
    }
    // 8388608 / 3000 + 1 = 2797, which gives 2999 full parts and a last part of 405 bytes: 3000
    // parts in all.
    const size_t partLen = data.size() / 3000 + 1;
    std::promise<std::pair<TErrorCode, size_t>> written;
    c.Client.AsyncWrite(MakeHolder<TStringBuffers>(data, partLen),
                        [&](TErrorCode code, size_t n, IHandlingContext&) { written.set_value({code, n}); },
                        PollerNow() + 30000 * Millisecond);
    // Lets the writer fill the socket buffers before reading starts, so the write goes through
    // partial writes and waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string got;
    std::promise<void> all;
    c.Server.AsyncPollRead([&](TErrorCode code, IHandlingContext& ctx) {
        ASSERT_EQ(code, 0);
        char buf[65536];
        TErrorCode error = 0;
        const size_t n = c.Server.ReadSome(buf, sizeof(buf), error);
        got.append(buf, n);
        // Keeps polling while data is missing and the read gave bytes or EAGAIN. A peer close (0
        // bytes, no error) or any other error ends the loop, and the final comparison then fails.
        if (got.size() < data.size() && (n > 0 || error == EAGAIN)) {
            ctx.ContinueUseHandler(NoDeadline);
        } else {
            all.set_value();
        }
    }, NoDeadline);
    all.get_future().get();
    const auto [code, n] = written.get_future().get();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(n, data.size());
    EXPECT_TRUE(got == data);
}

TEST_P(TTcpSocketFamilies, ReadSomeSeesThePeerClose) {
    TConnected c(GetParam());
    // Sends the FIN, so the server becomes readable with nothing to read.
    shutdown(c.Client.Native(), SHUT_WR);
    TResult readable;
    c.Server.AsyncPollRead(readable.Handler(), PollerNow() + 5000 * Millisecond);
    EXPECT_EQ(readable.Get(), 0);
    char byte;
    TErrorCode error = 0;
    // Zero bytes with `error` still 0 tells a peer close apart from EAGAIN.
    EXPECT_EQ(c.Server.ReadSome(&byte, 1, error), 0u);
    EXPECT_EQ(error, 0);
}

TEST_P(TTcpSocketFamilies, PollReadTimesOutOnce) {
    TConnected c(GetParam());
    TResult poll;
    const ui64 start = PollerNow();
    c.Server.AsyncPollRead(poll.Handler(), start + 30 * Millisecond);
    EXPECT_EQ(poll.Get(), ETIMEDOUT);
    EXPECT_GE(PollerNow(), start + 30 * Millisecond);
    // Data after the time-out does not call the completion again.
    ASSERT_EQ(send(c.Client.Native(), "x", 1, 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Barrier(c.Executor);
    EXPECT_EQ(poll.Calls.load(), 1);
}

// A cancel completes what is pending in both directions; a close does so
// too, then lets the descriptor go while its owner lives on, and the peer
// sees the connection end.
TEST_P(TTcpSocketFamilies, CancelOrCloseFromAnotherThreadCompletesBothDirections) {
    // Runs the scenario once cancelling and once closing, each time on a fresh connection.
    for (const bool close : {false, true}) {
        TConnected c(GetParam());
        TResult poll;
        c.Server.AsyncPollRead(poll.Handler(), NoDeadline);
        // A write that cannot finish: nobody reads the other end.
        std::string big(32 << 20, 'w');
        std::promise<TErrorCode> write;
        c.Server.AsyncWrite(MakeHolder<TStringBuffers>(big, 1 << 20),
                            [&](TErrorCode code, size_t, IHandlingContext&) { write.set_value(code); }, NoDeadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Only the request is made off the loop; the ECANCELED completions still arrive on the
        // loop thread.
        std::thread([&] { close ? c.Server.AsyncClose() : c.Server.AsyncCancel(); }).join();
        EXPECT_EQ(poll.Get(), ECANCELED) << close;
        EXPECT_EQ(write.get_future().get(), ECANCELED) << close;
        if (!close) {
            c.Server.AsyncCancel();  // nothing pending: harmless
        }
        Barrier(c.Executor);
        EXPECT_EQ(poll.Calls.load(), 1) << close;
        // Checked after Barrier, because the close itself happens on the loop.
        EXPECT_EQ(c.Server.Native() == -1, close);
        if (close) {
            char buf[65536];
            ssize_t n;
            // The client drains the queued bytes until recv returns 0 or fails; the five-second
            // poll asserts that the end actually arrives.
            do {
                pollfd p{c.Client.Native(), POLLIN, 0};
                ASSERT_EQ(::poll(&p, 1, 5000), 1);
                n = recv(c.Client.Native(), buf, sizeof(buf), 0);
            } while (n > 0);
        }
    }
}

TEST_P(TTcpSocketFamilies, AbortCancelsPendingReadsAndRefusesNewConnects) {
    auto c = std::make_unique<TConnected>(GetParam());
    TResult poll;
    c->Server.AsyncPollRead(poll.Handler(), NoDeadline);
    c->Executor.GetIOService().Abort();
    // Makes the destructor skip its Barrier.
    c->Aborted = true;
    EXPECT_EQ(poll.Get(), ECANCELED);
    c->Client.AsyncCancel();  // dropped
    TTcpSocket late(c->Executor.GetIOService());
    // Creation is refused once the service has aborted, so the port is never contacted.
    EXPECT_THROW(late.AsyncConnect(Loopback(GetParam(), 1), [](TErrorCode, IHandlingContext&) {}, NoDeadline),
                 TSystemError);
}

TEST_P(TTcpSocketFamilies, ConnectToAClosedPortIsRefused) {
    TIOServiceExecutor executor;
    TTcpAcceptor unused(executor.GetIOService());
    TErrorCode error = 0;
    // Bound but not listening: a loopback connect is refused, and keeping `unused` alive stops
    // another socket from taking the port.
    unused.Bind(Loopback(GetParam(), 0), error);  // a port nobody listens on
    ASSERT_EQ(error, 0);
    TTcpSocket socket(executor.GetIOService());
    TResult connected;
    socket.AsyncConnect(Loopback(GetParam(), LocalPort(unused.Native())), connected.Handler(),
                        PollerNow() + 5000 * Millisecond);
    EXPECT_EQ(connected.Get(), ECONNREFUSED);
    Barrier(executor);
}

TEST_P(TTcpSocketFamilies, BindFailuresComeBackAsCodes) {
    TIOServiceExecutor executor;
    TTcpAcceptor first(executor.GetIOService());
    TErrorCode error = 0;
    first.Bind(Loopback(GetParam(), 0), error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(listen(first.Native(), 4), 0);
    TTcpAcceptor second(executor.GetIOService());
    second.Bind(Loopback(GetParam(), 0), error);
    ASSERT_EQ(error, 0);
    const int before = second.Native();
    // Rebinding an already bound acceptor to a port that is in use returns the error as a code and
    // keeps the existing descriptor.
    second.Bind(Loopback(GetParam(), LocalPort(first.Native())), error);
    EXPECT_EQ(error, EADDRINUSE);
    EXPECT_EQ(second.Native(), before);
}

// The IPv4 wildcard bind on the same port succeeds only because the IPv6 socket is V6ONLY; the
// options are checked directly.
TEST(TcpAcceptor, IPv6WildcardLeavesIPv4ToItsOwnSocket) {
    TIOServiceExecutor executor;
    TTcpAcceptor v6(executor.GetIOService());
    TErrorCode error = 0;
    v6.Bind(Local(AF_INET6, 0, true), error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(listen(v6.Native(), 4), 0);
    TTcpAcceptor v4(executor.GetIOService());
    v4.Bind(Local(AF_INET, LocalPort(v6.Native()), true), error);
    EXPECT_EQ(error, 0);
    int only = 0;
    socklen_t len = sizeof(only);
    getsockopt(v6.Native(), IPPROTO_IPV6, IPV6_V6ONLY, &only, &len);
    EXPECT_EQ(only, 1);
    int reuse = 0;
    // `len` still holds sizeof(int) from the previous call.
    getsockopt(v4.Native(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_EQ(reuse, 1);
}

TEST(TcpSocket, AnUnconnectedSocketFailsInsteadOfWaiting) {
    TIOServiceExecutor executor;
    TTcpSocket socket(executor.GetIOService());
    TResult poll;
    socket.AsyncPollRead(poll.Handler(), NoDeadline);
    // The socket holds no descriptor, so the poll fails with EBADF at once instead of waiting with
    // no deadline.
    EXPECT_EQ(poll.Get(), EBADF);
    Barrier(executor);
}
