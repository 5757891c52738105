/*
 * Tests host text for IPv4, IPv6 and another family, the peer address of a loopback TCP
 * connection, the errors PeerAddress throws, and FindByName's exact key matching.
 */
#include "library/cpp/kiv/utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "library/cpp/kiv/testing/thrown.h"
#include "util/generic/exception.h"

namespace {
    // Carries a port (8080), so the tests can check that RemoteHostText leaves the port out.
    NAddr::TIPv4Addr V4(const char* text) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(8080);
        inet_pton(AF_INET, text, &addr.sin_addr);
        return NAddr::TIPv4Addr(addr);
    }

    // Carries port 443 for the same check over IPv6.
    NAddr::TIPv6Addr V6(const char* text) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(443);
        inet_pton(AF_INET6, text, &addr.sin6_addr);
        return NAddr::TIPv6Addr(addr);
    }

    // Closes a descriptor when the test leaves.
    struct TFd {
        explicit TFd(int fd) : Fd(fd) {}
        ~TFd() {
            // A negative descriptor, such as a failed socket() result, is not closed.
            if (Fd >= 0) {
                close(Fd);
            }
        }
        int Fd;
    };
}  // namespace

TEST(KivUtils, RemoteHostTextHasNoPortAndBracketsIPv6) {
    EXPECT_EQ(KivUtils::RemoteHostText(V4("10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(KivUtils::RemoteHostText(V6("::1")), "[::1]");
    EXPECT_EQ(KivUtils::RemoteHostText(V6("2001:db8::7")), "[2001:db8::7]");

    // Only the family field is set, to AF_UNIX, which RemoteHostText turns into empty text.
    NAddr::TOpaqueAddr unixAddr;
    reinterpret_cast<sockaddr_un*>(unixAddr.MutableAddr())->sun_family = AF_UNIX;
    EXPECT_EQ(KivUtils::RemoteHostText(unixAddr), "");
}

TEST(KivUtils, PeerAddressOfAConnectedSocket) {
    TFd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zero port from `addr{}` lets the kernel choose one; getsockname then reads it back into
    // `addr` for connect.
    ASSERT_EQ(bind(listener.Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener.Fd, 1), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(listener.Fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    TFd client(socket(AF_INET, SOCK_STREAM, 0));
    // Connect succeeds against the listening backlog without any accept.
    ASSERT_EQ(connect(client.Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const THolder<NAddr::IRemoteAddr> peer = KivUtils::PeerAddress(client.Fd);
    ASSERT_EQ(peer->SockAddr()->sa_family, AF_INET);
    // The client's peer port is the listener's port.
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(peer->SockAddr())->sin_port, addr.sin_port);
    EXPECT_EQ(KivUtils::RemoteHostText(*peer), "127.0.0.1");
}

TEST(KivUtils, PeerAddressOfAnUnconnectedSocketThrows) {
    TFd lone(socket(AF_INET, SOCK_STREAM, 0));
    const TString message = ThrownMessage([&] { KivUtils::PeerAddress(lone.Fd); });
    // The message begins with the system error and ends with the location and text that utils.cpp
    // passes.
    EXPECT_TRUE(message.StartsWith("(Error 107: ")) << message;
    EXPECT_TRUE(message.EndsWith("library/cpp/kiv/utils:43: getpeername() failed")) << message;
    // An invalid descriptor also throws TSystemError.
    EXPECT_THROW(KivUtils::PeerAddress(-1), TSystemError);
}

TEST(KivUtils, FindByName) {
    THashMap<TString, int> table;
    EXPECT_EQ(KivUtils::FindByName(table, "gzip"), nullptr);
    table["gzip"] = 1;
    table["br"] = 2;
    const auto* found = KivUtils::FindByName(table, "br");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->second, 2);
    // Lookup is case-sensitive and never matches a prefix.
    EXPECT_EQ(KivUtils::FindByName(table, "Br"), nullptr);
    EXPECT_EQ(KivUtils::FindByName(table, "gzi"), nullptr);
}
