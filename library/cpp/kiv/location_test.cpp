/*
 * Checks TParsedLocation against fixed tables: the six views of each address, that every view lies
 * inside the given text, the ports GetPort picks by scheme, and the port texts it refuses with
 * TFromStringException. Each table runs in a loop, and every failure is tagged with its address
 * text.
 */
#include "library/cpp/kiv/location.h"

#include <gtest/gtest.h>

#include "util/generic/exception.h"

namespace {
    // One expected split, where an empty string means the part stays empty.
    struct TLocationCase {
        const char* Text;
        const char* Scheme;
        const char* UserInfo;
        const char* EndPoint;
        const char* Host;
        const char* Port;
        const char* Service;
    };
}  // namespace

TEST(ParsedLocation, SplitsAddressesIntoViews) {
    const TLocationCase cases[] = {
        {"tcp2://[::1]:8080/svc?x", "tcp2", "", "[::1]:8080", "[::1]", "8080", "svc?x"},
        {"inproc://localhost:1/a/b", "inproc", "", "localhost:1", "localhost", "1", "a/b"},
        {"udp://user@h", "udp", "user", "h", "h", "", ""},
        {"http://user:pw@host:81/path", "http", "user:pw", "host:81", "host", "81", "path"},
        {"http://host/path?a@b", "http", "", "host", "host", "", "path?a@b"},
        {"http://a@b/c@d", "http", "a", "b", "b", "", "c@d"},
        {"http://good/x@evil/", "http", "", "good", "good", "", "x@evil/"},
        {"http://good:81/@evil:82/y", "http", "", "good:81", "good", "81", "@evil:82/y"},
        {"http://[fe80::1]/x", "http", "", "[fe80::1]", "[fe80::1]", "", "x"},
        {"http://[fe80::1]:443", "http", "", "[fe80::1]:443", "[fe80::1]", "443", ""},
        {"http://[a/b]:1/c", "http", "", "[a/b]:1", "[a/b]", "1", "c"},
        {"http://]x[:1/c", "http", "", "]x[:1", "]x[", "1", "c"},
        {"http://h:80?q@x/y", "http", "", "h:80?q@x", "h", "80?q@x", "y"},
        {"http+unix://[/tmp/s.sock]/svc", "http+unix", "", "[/tmp/s.sock]", "[/tmp/s.sock]", "", "svc"},
        {"unix:/tmp/sock", "unix", "", "mp", "mp", "", "sock"},
        {"abc", "abc", "", "", "", "", ""},
        {"", "", "", "", "", "", ""},
        {":", "", "", "", "", "", ""},
        {"://h", "", "", "h", "h", "", ""},
        {"udp:host", "udp", "", "st", "st", "", ""},
        {"udp:x", "udp", "", "", "", "", ""},
        {"x://", "x", "", "", "", "", ""},
        {"x://@", "x", "", "", "", "", ""},
        {"x://@h", "x", "", "h", "h", "", ""},
        {"x://h:", "x", "", "h:", "h", "", ""},
        {"x:///svc", "x", "", "", "", "", "svc"},
        {"x://h/", "x", "", "h", "h", "", ""},
    };
    // EXPECT_EQ compares each view with a C string by content, and streaming c.Text names the
    // failing address.
    for (const auto& c : cases) {
        const NKiv::TParsedLocation loc{TStringBuf(c.Text)};
        EXPECT_EQ(loc.Scheme, c.Scheme) << c.Text;
        EXPECT_EQ(loc.UserInfo, c.UserInfo) << c.Text;
        EXPECT_EQ(loc.EndPoint, c.EndPoint) << c.Text;
        EXPECT_EQ(loc.Host, c.Host) << c.Text;
        EXPECT_EQ(loc.Port, c.Port) << c.Text;
        EXPECT_EQ(loc.Service, c.Service) << c.Text;
    }
}

// Every part of this text is non-empty, and each must start and end within the bounds of text, so
// no part was copied elsewhere.
TEST(ParsedLocation, PartsPointIntoTheGivenText) {
    const TStringBuf text = "tcp://u@h:5/s";
    const NKiv::TParsedLocation loc(text);
    for (const TStringBuf part : {loc.Scheme, loc.UserInfo, loc.EndPoint, loc.Host, loc.Port, loc.Service}) {
        EXPECT_GE(part.data(), text.data());
        EXPECT_LE(part.data() + part.size(), text.data() + text.size());
    }
}

TEST(ParsedLocation, GetPortUsesTheSchemeDefault) {
    const struct {
        const char* Text;
        ui16 Port;
    } cases[] = {
        {"https://h", 443}, {"fulls://h/x", 443}, {"posts://h", 443},  {"http://h", 80},
        {"http2://h", 80},  {"httpss://h", 80},   {"tcp://h", 80},     {"inproc://h/x", 80},
        {"x://h:0", 0},     {"x://h:65535", 65535}, {"https://h:8443", 8443}, {"x://h:", 80},
        {"x://[::1]:7/s", 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NKiv::TParsedLocation(TStringBuf(c.Text)).GetPort(), c.Port) << c.Text;
    }
}

TEST(ParsedLocation, GetPortRejectsBadPortText) {
    for (const char* text : {"x://h:65536", "x://h:80?q@x/y", "x://h:-1", "x://h:8a", "x://h:99999999999999999999"}) {
        EXPECT_THROW(NKiv::TParsedLocation(TStringBuf(text)).GetPort(), TFromStringException) << text;
    }
}
