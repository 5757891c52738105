#include "util/network/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "util/network/address.h"
#include "util/stream/testing/string_sink.h"

namespace {
    // Renders the whole list as WriteNetworkAddress prints it, a bracketed, comma-separated list
    // of entries.
    std::string ListText(const TNetworkAddress& addr) {
        TStringSink out;
        WriteNetworkAddress(out, addr.Info());
        return std::string(out.Text.data(), out.Text.size());
    }

    bool IsLoopback(const addrinfo* ai) {
        if (ai->ai_family == AF_INET) {
            // s_addr is in network byte order, so the host-order constant is converted with htonl
            // before comparing.
            return reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
        }
        return ai->ai_family == AF_INET6 &&
               IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }

    // A fresh directory for one unix socket, removed with it.
    struct TSocketDir {
        TSocketDir() {
            // mkdtemp replaces the six X characters in place, so the pattern must be a writable
            // array; Dir copies the result before the array leaves scope.
            char pattern[] = "/tmp/veskler-net-XXXXXX";
            Dir = mkdtemp(pattern);
            Socket = Dir + "/s";
        }
        ~TSocketDir() {
            unlink(Socket.c_str());
            // The socket file is unlinked first, so rmdir succeeds only if nothing else was left
            // in the directory.
            EXPECT_EQ(rmdir(Dir.c_str()), 0);
        }

        std::string Dir;
        std::string Socket;
    };

    // Reads the port the kernel chose for a bind to port 0. sin_port and sin6_port sit at the same
    // offset, so one cast serves both families.
    ui16 BoundPort(int fd) {
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    }
}  // namespace

TEST(NetworkAddress, ResolvesLoopbackNamesAndAddresses) {
    const struct {
        const char* Host;
        // localhost may resolve to IPv4, IPv6 or both, in any order, so neither the family nor the
        // text is checked for it.
        int Family;  // AF_UNSPEC: any loopback family
        const char* Text;
    } cases[] = {
        {"localhost", AF_UNSPEC, nullptr},
        {"127.0.0.1", AF_INET, "[127.0.0.1:8080]"},
        {"::1", AF_INET6, "[[::1]:8080]"},
    };
    for (const auto& c : cases) {
        const TNetworkAddress addr(c.Host, 8080);
        ASSERT_NE(addr.Info(), nullptr) << c.Host;
        for (const addrinfo* ai = addr.Info(); ai; ai = ai->ai_next) {
            EXPECT_TRUE(IsLoopback(ai)) << c.Host;
            EXPECT_EQ(ai->ai_socktype, SOCK_STREAM) << c.Host;
            // The same offset for sin_port and sin6_port lets this cast read the port of either
            // family.
            EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_port), 8080) << c.Host;
            if (c.Family != AF_UNSPEC) {
                EXPECT_EQ(ai->ai_family, c.Family) << c.Host;
            }
        }
        if (c.Text) {
            EXPECT_EQ(ListText(addr), c.Text);
        }
    }
}

TEST(NetworkAddress, PassiveAddressesAreWildcards) {
    // The port-only constructor resolves a null host, which gets AI_PASSIVE and so yields wildcard
    // addresses for listening.
    const TNetworkAddress addr(static_cast<ui16>(8081));
    for (const addrinfo* ai = addr.Info(); ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr, htonl(INADDR_ANY));
        } else {
            ASSERT_EQ(ai->ai_family, AF_INET6);
            EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr));
        }
    }
    EXPECT_TRUE(std::regex_match(ListText(addr), std::regex("\\[((0\\.0\\.0\\.0|\\[::\\]):8081(, )?)*\\]")))
        << ListText(addr);
}

TEST(NetworkAddress, HintFlagsSkipAddressConfigurationOnlyForThisMachine) {
    const struct {
        const char* Host;
        int Flags;
    } cases[] = {
        {nullptr, AI_PASSIVE},
        {"127.0.0.1", 0},
        {"127.1.2.3", 0},
        {"localhost", 0},
        {"localhost.localdomain", 0},
        {"localhost6", 0},
        {"localhost6.localdomain6", 0},
        {"::1", 0},
        {"LOCALHOST", AI_ADDRCONFIG},
        {"10.0.0.1", AI_ADDRCONFIG},
        {"128.0.0.1", AI_ADDRCONFIG},
        {"example", AI_ADDRCONFIG},
        {"::ffff:127.0.0.1", AI_ADDRCONFIG},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveHintFlags(c.Host), c.Flags) << (c.Host ? c.Host : "(null)");
    }
}

TEST(NetworkAddress, CopiesShareOneList) {
    const TNetworkAddress first("127.0.0.1", 80);
    TNetworkAddress second("::1", 80);
    {
        // Copying shares the same TImpl, so both return the same list pointer.
        const TNetworkAddress copy = first;
        EXPECT_EQ(copy.Info(), first.Info());
        // second drops its own "::1" list and keeps the shared one after the copy is destroyed at
        // the end of the scope.
        second = copy;
    }
    EXPECT_EQ(second.Info(), first.Info());
    TNetworkAddress& alias = second;
    // operator= takes the new reference before dropping the old one, so assigning an object to
    // itself keeps the list alive.
    second = alias;  // assignment to itself
    EXPECT_EQ(ListText(second), "[127.0.0.1:80]");
}

TEST(NetworkAddress, UnresolvableNameThrowsWithTheResolverText) {
    const std::string host = "no-such-host.invalid";
    try {
        const TNetworkAddress addr(TString(host.c_str()), 80);
        ADD_FAILURE() << ListText(addr);
    } catch (const TNetworkResolutionError& e) {
        const std::string message = e.what();
        // The resolver text and its negative code come first, then the throw location, then ": can
        // not resolve host:port". The doubled ": " comes from the base message ending in "): ".
        const std::regex expected("[^(]+\\(-[0-9]+\\): util/network/socket:1027: : can not resolve " + host + ":80");
        EXPECT_TRUE(std::regex_match(message, expected)) << message;
    }

    const struct {
        int Code;
        int Errno;
        std::string Expected;
    } cases[] = {
        {EAI_NONAME, 0, std::string(gai_strerror(EAI_NONAME)) + "(-2): "},
        {EAI_SYSTEM, EMFILE, std::string(gai_strerror(EAI_SYSTEM)) + "(-11; errno=24): "},
    };
    for (const auto& c : cases) {
        // The one-argument constructor reads errno itself, so errno is set just before it is
        // built. Only EAI_SYSTEM appends it: here EMFILE gives "errno=24".
        errno = c.Errno;
        EXPECT_EQ(std::string(TNetworkResolutionError(c.Code).what()), c.Expected);
    }
}

TEST(NetworkAddress, UnixSocketPathUpTo107Bytes) {
    // 107 bytes plus the NUL written by zero-filling exactly fill the 108-byte sun_path.
    const std::string path(107, 'p');
    const TNetworkAddress addr(TNetworkAddress::TUnixSocketPath(TString(path.c_str())));
    const addrinfo* ai = addr.Info();
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(ai->ai_next, nullptr);
    EXPECT_EQ(ai->ai_family, AF_UNIX);
    EXPECT_EQ(ai->ai_socktype, SOCK_STREAM);
    EXPECT_EQ(ai->ai_protocol, 0);
    // 110 is sizeof(sockaddr_un): 2 bytes of family plus the 108-byte path.
    EXPECT_EQ(ai->ai_addrlen, 110u);
    EXPECT_EQ(ai->ai_addr->sa_family, AF_UNIX);
    EXPECT_EQ(ListText(addr), "[" + path + "]");

    // Any length of 108 or more leaves no room for the NUL and is rejected before anything is
    // allocated.
    for (size_t len : {108, 109, 4096}) {
        try {
            TNetworkAddress tooLong(TNetworkAddress::TUnixSocketPath(TString(len, 'p')));
            ADD_FAILURE() << len;
        } catch (const kexception& e) {
            EXPECT_TRUE(std::regex_match(e.what(), std::regex("util/network/socket:[0-9]+: Unix socket path more than 108")))
                << e.what();
        }
    }
}

TEST(NetworkAddress, ConnectAcceptRoundTripOverLoopback) {
    const TSocketDir dir;
    const struct {
        const char* Name;
        TNetworkAddress Listen;
    } cases[] = {
        {"ipv4", TNetworkAddress("127.0.0.1", 0)},
        {"ipv6", TNetworkAddress("::1", 0)},
        {"unix", TNetworkAddress(TNetworkAddress::TUnixSocketPath(TString(dir.Socket.c_str())))},
    };
    const TSocketFeatures& features = SocketFeaturesInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const addrinfo* ai = c.Listen.Info();
        // Each case uses the family, type and protocol of its first resolved entry.
        TSocketHandle listener(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        ASSERT_FALSE(listener.Closed());
        // SO_REUSEADDR applies only to IP ports, so the unix listener skips it.
        if (ai->ai_family != AF_UNIX) {
            SetSocketLevelOption(listener, SO_REUSEADDR, 1, "reuse addr");
        }
        ASSERT_EQ(bind(listener, ai->ai_addr, ai->ai_addrlen), 0) << errno;
        ASSERT_EQ(listen(listener, 4), 0);
        // Every blocking call below ends within the 10-second socket timeouts.
        SetSocketTimeoutOption(listener, SO_RCVTIMEO, "recv timeout");

        // Connect to what the listener got, found again through the resolver.
        const TNetworkAddress target = ai->ai_family == AF_UNIX
                                           ? c.Listen
                                           : TNetworkAddress(ai->ai_family == AF_INET ? "127.0.0.1" : "::1",
                                                             BoundPort(listener));
        const addrinfo* to = target.Info();
        TSocketHandle client(socket(to->ai_family, to->ai_socktype, to->ai_protocol));
        SetSocketTimeoutOption(client, SO_RCVTIMEO, "recv timeout");
        ASSERT_EQ(connect(client, to->ai_addr, to->ai_addrlen), 0) << errno;

        NAddr::TOpaqueAddr peer;
        // Flags 0 make Accept4 behave as plain accept, leaving the accepted socket blocking so
        // reads wait under the timeout.
        TSocketHandle server(features.Accept4(listener, peer.MutableAddr(), peer.LenPtr(), 0));
        ASSERT_FALSE(server.Closed()) << errno;
        TStringSink peerText;
        NAddr::WriteHost(peerText, peer);
        EXPECT_EQ(std::string(peerText.Text.data(), peerText.Text.size()),
                  ai->ai_family == AF_INET ? "127.0.0.1" : ai->ai_family == AF_INET6 ? "::1" : "");
        SetSocketTimeoutOption(server, SO_RCVTIMEO, "recv timeout");

        // buf starts zeroed, so the four bytes read are followed by a NUL for the string
        // comparisons; the second read overwrites the same four bytes.
        char buf[8] = {};
        ASSERT_EQ(write(client, "ping", 4), 4);
        ASSERT_EQ(read(server, buf, sizeof(buf)), 4);
        EXPECT_STREQ(buf, "ping");
        ASSERT_EQ(write(server, "pong", 4), 4);
        ASSERT_EQ(read(client, buf, sizeof(buf)), 4);
        EXPECT_STREQ(buf, "pong");
    }
}
