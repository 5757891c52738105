/*
 * Exercises the socket helpers on real sockets made with socket() or socketpair() and owned by
 * TSocketHandle, so they close at scope end. Results are read back with getsockopt, fcntl, read
 * and write. Failure cases pass descriptor -1 or an option the protocol lacks, then compare the
 * thrown TSystemError's status and message text; the message ends with a source location and the
 * caller's `what`. The death test relies on the handle's fatal check when its descriptor was
 * closed behind its back.
 */
#include "util/network/socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "util/generic/exception.h"

namespace {
    // Starts at -1 so that a failed getsockopt returns a value none of these checks expects; the
    // failure is also recorded as a test failure.
    int GetIntOption(int fd, int level, int option) {
        int value = -1;
        socklen_t len = sizeof(value);
        EXPECT_EQ(getsockopt(fd, level, option, &value, &len), 0);
        return value;
    }

    // Runs `body`, which must throw TSystemError; returns its message and status.
    template <typename TBody>
    std::pair<std::string, int> SystemErrorOf(TBody body) {
        // Only TSystemError is caught. Any other exception leaves this helper and fails the
        // calling test. A body that returns normally yields an empty message and status 0.
        try {
            body();
        } catch (const TSystemError& e) {
            return {e.what(), e.Status()};
        }
        ADD_FAILURE() << "no TSystemError";
        return {};
    }
}  // namespace

TEST(NetworkInit, WritingToAClosedPeerFailsWithEpipe) {
    struct sigaction current {};
    // The process must already ignore SIGPIPE when the test runs, so a write to a peer that is
    // gone returns -1 with EPIPE instead of ending the process.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TSocketHandle writer(pair[0]);
    close(pair[1]);
    EXPECT_EQ(write(writer, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(SocketFeatures, ThisSystemHasAccept4AndNonBlockingSockets) {
    const TSocketFeatures& features = SocketFeaturesInstance();
    EXPECT_EQ(&features, &SocketFeaturesInstance());
    ASSERT_NE(features.Accept4, nullptr);
    EXPECT_TRUE(features.SocketNonBlock);

    // The entry point found is a working accept4.
    TSocketHandle listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // Without non-blocking mode, accept4 would wait for a client; with it and no pending
    // connection, the call returns -1 with EAGAIN at once.
    MakeSocketNonBlocking(listener);
    EXPECT_EQ(features.Accept4(listener, nullptr, nullptr, SOCK_NONBLOCK), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(SocketOptions, SetOnRealSockets) {
    // An IPv6 socket is used because IPV6_V6ONLY applies only to IPv6 sockets.
    TSocketHandle tcp(socket(AF_INET6, SOCK_STREAM, 0));
    ASSERT_FALSE(tcp.Closed());
    SetSocketLevelOption(tcp, SO_REUSEADDR, 1, "reuse addr");
    EXPECT_EQ(GetIntOption(tcp, SOL_SOCKET, SO_REUSEADDR), 1);
    SetSocketOption(tcp, IPPROTO_TCP, TCP_NODELAY, 1, "no delay");
    EXPECT_EQ(GetIntOption(tcp, IPPROTO_TCP, TCP_NODELAY), 1);
    SetSocketOption(tcp, IPPROTO_IPV6, IPV6_V6ONLY, 1, "v6 only");
    EXPECT_EQ(GetIntOption(tcp, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    SetSocketLevelOption(tcp, SO_RCVBUF, 65536, "input buffer");
    // The system may report a larger receive buffer than requested, so only the lower bound is
    // checked.
    EXPECT_GE(GetIntOption(tcp, SOL_SOCKET, SO_RCVBUF), 65536);

    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        SetSocketTimeoutOption(tcp, option, "timeout");
        timeval value{};
        socklen_t len = sizeof(value);
        ASSERT_EQ(getsockopt(tcp, SOL_SOCKET, option, &value, &len), 0);
        EXPECT_EQ(value.tv_sec, 10);
        EXPECT_EQ(value.tv_usec, 0);
    }
}

TEST(SocketOptions, FailuresNameTheOptionAndTheLocation) {
    TSocketHandle udp(socket(AF_INET, SOCK_DGRAM, 0));
    // A null `what` is formatted as "(null)", so the message still ends with a readable name.
    const struct {
        const char* What;
        const char* Expected;
    } cases[] = {
        {"reuse port", "util/network/socket:76: setsockopt() failed for reuse port"},
        {nullptr, "util/network/socket:76: setsockopt() failed for (null)"},
    };
    for (const auto& c : cases) {
        // TCP_NODELAY does not exist on a datagram socket.
        auto [message, status] = SystemErrorOf([&] { SetSocketOption(udp, IPPROTO_TCP, TCP_NODELAY, 1, c.What); });
        EXPECT_EQ(status, ENOPROTOOPT);
        // The message opens with the errno in parentheses and ends with the source location
        // followed by the caller's text.
        EXPECT_TRUE(message.starts_with("(Error " + std::to_string(ENOPROTOOPT) + ": ")) << message;
        EXPECT_TRUE(message.ends_with(c.Expected)) << message;
    }

    // Descriptor -1 makes setsockopt fail with EBADF, which shows that the timeout and SOL_SOCKET
    // wrappers report through the same message.
    auto [badFd, badStatus] = SystemErrorOf([] { SetSocketTimeoutOption(-1, SO_RCVTIMEO, "recv timeout"); });
    EXPECT_EQ(badStatus, EBADF);
    EXPECT_TRUE(badFd.ends_with("util/network/socket:76: setsockopt() failed for recv timeout")) << badFd;
    auto [levelFd, levelStatus] = SystemErrorOf([] { SetSocketLevelOption(-1, SO_SNDBUF, 1, "output buffer"); });
    EXPECT_EQ(levelStatus, EBADF);
    EXPECT_TRUE(levelFd.ends_with("failed for output buffer")) << levelFd;
}

TEST(MakeSocketNonBlocking, SetsNonBlockingModeOrThrows) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TSocketHandle a(pair[0]);
    TSocketHandle b(pair[1]);
    MakeSocketNonBlocking(a);
    EXPECT_TRUE(fcntl(a, F_GETFL) & O_NONBLOCK);
    char byte;
    EXPECT_EQ(read(a, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    // ioctl failures carry their own text and location, not the setsockopt message.
    auto [message, status] = SystemErrorOf([] { MakeSocketNonBlocking(-1); });
    EXPECT_EQ(status, EBADF);
    EXPECT_TRUE(message.ends_with("util/network/socket:1190: ioctl failed")) << message;
}

TEST(SocketHandle, ClosesOnceAndHandsOver) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TSocketHandle a(pair[0]);
    TOwnedSocket b(pair[1]);
    a.Close();
    EXPECT_TRUE(a.Closed());
    EXPECT_EQ(a.Get(), -1);
    a.Close();  // a second close does nothing

    // Moving leaves the source at -1, so `b` will not close pair[1] when it goes out of scope.
    TSocketHandle moved(std::move(b));
    EXPECT_TRUE(b.Closed());
    EXPECT_EQ(moved.Get(), pair[1]);
    // fcntl(F_GETFD) succeeds only on an open descriptor, which is how these checks tell open from
    // closed.
    EXPECT_NE(fcntl(pair[1], F_GETFD), -1);
    moved = TSocketHandle();
    EXPECT_EQ(fcntl(pair[1], F_GETFD), -1);  // the assignment closed it

    TSocketHandle released(socket(AF_INET, SOCK_STREAM, 0));
    // Release hands the descriptor out unclosed; it stays valid until DeleteSocketHolder closes it
    // and frees the heap cell.
    const int fd = released.Release();
    EXPECT_TRUE(released.Closed());
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    DeleteSocketHolder(new int(fd));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    DeleteSocketHolder(nullptr);
}

TEST(SocketHandleDeathTest, ClosingAnInvalidDescriptorIsFatal) {
    // The descriptor is closed behind the handle's back, so the destructor's close meets EBADF and
    // must abort with a message naming the descriptor and the failed requirement.
    EXPECT_DEATH(
        {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            TSocketHandle handle(fd);
            close(fd);
        },
        "\\): must not quietly close bad descriptor: fd=[0-9]+\n"
        "  util/network/socket:564\n"
        "  Close\\(\\): requirement errno != EBADF failed\n");
}
