/*
 * Tests the text forms of socket addresses for every family handled, the fixed lengths of the IP
 * address classes and of opaque copies, FormatIPv4's buffer check, resolver lists with and without
 * a canonical name, and which families TEndpoint accepts and how it shares its address.
 */
#include "util/network/address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/generic/exception.h"
#include "util/network/endpoint.h"
#include "util/network/ip.h"
#include "util/stream/testing/string_sink.h"

namespace {
    NAddr::TIPv4Addr IPv4(const char* text, ui16 port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        // inet_pton returns 1 on success, so a mistyped literal fails the test here rather than
        // later as wrong text.
        EXPECT_EQ(inet_pton(AF_INET, text, &addr.sin_addr), 1) << text;
        return NAddr::TIPv4Addr(addr);
    }

    NAddr::TIPv6Addr IPv6(const char* text, ui16 port) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, text, &addr.sin6_addr), 1) << text;
        return NAddr::TIPv6Addr(addr);
    }

    // An address of any family with the given bytes after the family.
    NAddr::TOpaqueAddr Raw(sa_family_t family, std::initializer_list<unsigned char> bytes, socklen_t len) {
        // Default storage is all zeros, so bytes not given stay zero; only the length set
        // afterwards decides how many are formatted.
        NAddr::TOpaqueAddr addr;
        addr.MutableAddr()->sa_family = family;
        unsigned char* data = reinterpret_cast<unsigned char*>(addr.MutableAddr()) + sizeof(sa_family_t);
        for (unsigned char byte : bytes) {
            *data++ = byte;
        }
        *addr.LenPtr() = len;
        return addr;
    }

    NAddr::TOpaqueAddr Unix(const char* path) {
        NAddr::TOpaqueAddr addr;
        auto* un = reinterpret_cast<sockaddr_un*>(addr.MutableAddr());
        un->sun_family = AF_UNIX;
        strcpy(un->sun_path, path);
        *addr.LenPtr() = sizeof(sockaddr_un);
        return addr;
    }

    std::string Host(const NAddr::IRemoteAddr& addr) {
        TStringSink out;
        NAddr::WriteHost(out, addr);
        return std::string(out.Text.data(), out.Text.size());
    }

    std::string Address(const NAddr::IRemoteAddr& addr) {
        const TString text = NAddr::FormatAddress(addr);
        return std::string(text.data(), text.size());
    }
}  // namespace

TEST(AddressText, HostAndAddressOfEveryFamily) {
    const NAddr::TIPv4Addr v4 = IPv4("192.168.10.1", 8080);
    const NAddr::TIPv6Addr v6 = IPv6("2001:db8::1", 443);
    // A v4-mapped address keeps its mixed text form, and port 0 is still printed.
    const NAddr::TIPv6Addr mapped = IPv6("::ffff:10.0.0.1", 0);
    const NAddr::TOpaqueAddr unixPath = Unix("/run/app.sock");
    // An empty path writes nothing in either form, since unix addresses carry no port.
    const NAddr::TOpaqueAddr unixEmpty = Unix("");
    const NAddr::TOpaqueAddr zeros = Raw(AF_UNSPEC, {}, 16);
    // Length 0 reads as all zeros even though the family is set.
    const NAddr::TOpaqueAddr empty = Raw(AF_PACKET, {}, 0);
    // Length 6 covers the two family bytes and the four given ones, so the expected text is the
    // family number, then those six bytes as signed decimals, 0x80 and 0xff giving -128 and -1.
    const NAddr::TOpaqueAddr raw = Raw(AF_PACKET, {0x00, 0x7f, 0x80, 0xff}, 6);
    const struct {
        const NAddr::IRemoteAddr& Addr;
        const char* Host;
        const char* Address;
    } cases[] = {
        {v4, "192.168.10.1", "192.168.10.1:8080"},
        {v6, "2001:db8::1", "[2001:db8::1]:443"},
        {mapped, "::ffff:10.0.0.1", "[::ffff:10.0.0.1]:0"},
        {NAddr::TOpaqueAddr(v6), "2001:db8::1", "[2001:db8::1]:443"},
        {unixPath, "/run/app.sock", "/run/app.sock"},
        {unixEmpty, "", ""},
        {zeros, "(raw all zeros)", "(raw all zeros)"},
        {empty, "(raw all zeros)", "(raw all zeros)"},
        {raw, "(raw 17 17 0 0 127 -128 -1)", "(raw 17 17 0 0 127 -128 -1)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Host(c.Addr), c.Host);
        EXPECT_EQ(Address(c.Addr), c.Address);
    }
}

TEST(AddressText, LengthsOfTheFixedFamilies) {
    EXPECT_EQ(IPv4("1.2.3.4", 1).SockLen(), 16u);
    EXPECT_EQ(IPv6("::1", 1).SockLen(), 28u);
    // The opaque default takes the whole storage, while a copy of an IPv4 address keeps that
    // address's 16.
    EXPECT_EQ(NAddr::TOpaqueAddr().SockLen(), 128u);
    EXPECT_EQ(NAddr::TOpaqueAddr(IPv4("1.2.3.4", 1)).SockLen(), 16u);
}

TEST(AddressText, FormatIPv4NeedsRoomForTheWholeText) {
    char buf[INET_ADDRSTRLEN];
    NAddr::FormatIPv4(htonl(0xC0A80001), buf, sizeof(buf));
    EXPECT_STREQ(buf, "192.168.0.1");
    NAddr::FormatIPv4(htonl(0xFFFFFFFF), buf, sizeof(buf));
    EXPECT_STREQ(buf, "255.255.255.255");

    try {
        // Eight bytes cannot hold the 15 characters and terminator of the longest dotted form, so
        // FormatIPv4 throws with ENOSPC.
        NAddr::FormatIPv4(htonl(0xFFFFFFFF), buf, 8);
        ADD_FAILURE();
    } catch (const TSystemError& e) {
        EXPECT_EQ(e.Status(), ENOSPC);
        EXPECT_TRUE(std::string(e.what()).ends_with("util/network/ip:33: Failed to get ip address string")) << e.what();
    }
}

TEST(AddressText, NetworkAddressListWithAndWithoutCanonicalName) {
    sockaddr_in first{};
    first.sin_family = AF_INET;
    first.sin_port = htons(80);
    first.sin_addr.s_addr = htonl(0x7F000001);
    sockaddr_in6 second{};
    second.sin6_family = AF_INET6;
    second.sin6_port = htons(81);
    second.sin6_addr = in6addr_loopback;
    addrinfo tail{};
    tail.ai_addr = reinterpret_cast<sockaddr*>(&second);
    tail.ai_addrlen = sizeof(second);
    addrinfo head{};
    head.ai_addr = reinterpret_cast<sockaddr*>(&first);
    head.ai_addrlen = sizeof(first);
    head.ai_next = &tail;
    char canon[] = "gw.example";

    const struct {
        int Flags;
        char* Canon;
        const addrinfo* List;
        const char* Expected;
    } cases[] = {
        {0, canon, &head, "[127.0.0.1:80, [::1]:81]"},
        {AI_CANONNAME, canon, &head, "`gw.example' [127.0.0.1:80, [::1]:81]"},
        {AI_CANONNAME, nullptr, &head, "`(null)' [127.0.0.1:80, [::1]:81]"},
        {0, nullptr, &tail, "[[::1]:81]"},
        {0, nullptr, nullptr, "[]"},
    };
    for (const auto& c : cases) {
        // Flags and name are set on the head only, so the tail-only case never prints a name and a
        // null list prints just the brackets.
        head.ai_flags = c.Flags;
        head.ai_canonname = c.Canon;
        TStringSink out;
        WriteNetworkAddress(out, c.List);
        EXPECT_EQ(std::string(out.Text.data(), out.Text.size()), c.Expected);
    }
}

TEST(Endpoint, AcceptsOnlyUnixAndIpFamilies) {
    auto v4 = std::make_shared<NAddr::TIPv4Addr>(IPv4("10.1.2.3", 5));
    {
        TEndpoint endpoint(v4);
        EXPECT_EQ(&endpoint.Addr(), v4.get());
        // The endpoint holds one more reference; its copy adds another, and both are dropped when
        // the scope ends.
        EXPECT_EQ(v4.use_count(), 2);
        TEndpoint copy = endpoint;
        EXPECT_EQ(v4.use_count(), 3);
    }
    EXPECT_EQ(v4.use_count(), 1);
    EXPECT_NO_THROW(TEndpoint(std::make_shared<NAddr::TIPv6Addr>(IPv6("::1", 5))));
    EXPECT_NO_THROW(TEndpoint(std::make_shared<NAddr::TOpaqueAddr>(Unix("/tmp/s"))));

    for (sa_family_t family : {AF_UNSPEC, AF_PACKET, AF_NETLINK}) {
        // Each family outside unix, IPv4 and IPv6 is rejected even with nonzero bytes.
        auto other = std::make_shared<NAddr::TOpaqueAddr>(Raw(family, {1}, 16));
        try {
            TEndpoint endpoint(other);
            ADD_FAILURE() << family;
        } catch (const kexception& e) {
            EXPECT_STREQ(e.what(), "util/network/endpoint:10: endpoint can contain only ipv4, ipv6 or unix address");
        }
        // The rejecting constructor still gives its reference back, leaving only this one.
        EXPECT_EQ(other.use_count(), 1);
    }
    // A null reference is treated as an unspecified family and rejected too.
    EXPECT_THROW(TEndpoint(nullptr), kexception);
}
