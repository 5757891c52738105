#pragma once

// NPakrel::TUdpAddress: a peer of a Pakrel host as an IPv6 address, scope and
// port; IPv4 peers are held in the mapped form ::ffff:a.b.c.d.
//
//   TUdpAddress peer = FromSockAddr(received);
//   FormatUdpAddress(peer)   // "127.0.0.1:8080" or "[::1]:8080"

#include <netinet/in.h>
#include <sys/socket.h>

#include "util/generic/hash.h"
#include "util/generic/string.h"
#include "util/system/types.h"

namespace NPakrel {
    struct TUdpAddress {
        ui64 Prefix = 0;       // address bytes 0..7 as stored
        ui64 InterfaceId = 0;  // address bytes 8..15 as stored
        int ScopeId = 0;
        int Port = 0;  // host order

        bool IsIPv4() const noexcept { return Prefix == 0 && static_cast<ui32>(InterfaceId) == 0xffff0000u; }
        // The four IPv4 bytes of a mapped address as stored.
        ui32 IPv4Word() const noexcept { return static_cast<ui32>(InterfaceId >> 32); }

        friend bool operator==(const TUdpAddress&, const TUdpAddress&) noexcept = default;
    };

    // Port × 389461 + the low word of InterfaceId, as a signed 32-bit sum.
    inline i32 UdpAddressHash(const TUdpAddress& a) noexcept {
        return static_cast<i32>(static_cast<ui32>(a.Port) * 389461u + static_cast<ui32>(a.InterfaceId));
    }

    // The 16 address bytes of `a`.
    void GetAddressBytes(const TUdpAddress& a, void* bytes16) noexcept;
    TUdpAddress MakeUdpAddress(const void* bytes16, int scopeId, int port) noexcept;
    // IPv4 a.b.c.d given as its four bytes, mapped.
    TUdpAddress MakeIPv4Address(const ui8 bytes[4], int port) noexcept;

    void ToSockAddr(sockaddr_in6* out, const TUdpAddress& a) noexcept;
    // AF_INET6 copies, AF_INET maps, anything else is all zero.
    TUdpAddress FromSockAddr(const sockaddr* addr) noexcept;

    TString FormatUdpAddress(const TUdpAddress& a);
}  // namespace NPakrel

template <>
struct THash<NPakrel::TUdpAddress> {
    size_t operator()(const NPakrel::TUdpAddress& a) const noexcept {
        return static_cast<size_t>(static_cast<i64>(NPakrel::UdpAddressHash(a)));
    }
};
