/*
 * Converts TUdpAddress values to and from raw 16-byte addresses, socket address structures and
 * text. MakeUdpAddress and GetAddressBytes split the bytes into Prefix (bytes 0..7) and
 * InterfaceId (bytes 8..15) with plain memcpy, so the stored byte order is kept as is. The other
 * functions build on these two, and IPv4 is always carried in the mapped IPv6 form.
 */
#include "library/cpp/pakrel/v6/udp_address.h"

#include <stdio.h>
#include <string.h>

#include "util/network/init.h"

namespace NPakrel {
    void GetAddressBytes(const TUdpAddress& a, void* bytes16) noexcept {
        memcpy(bytes16, &a.Prefix, 8);
        memcpy(static_cast<char*>(bytes16) + 8, &a.InterfaceId, 8);
    }

    TUdpAddress MakeUdpAddress(const void* bytes16, int scopeId, int port) noexcept {
        TUdpAddress a;
        memcpy(&a.Prefix, bytes16, 8);
        memcpy(&a.InterfaceId, static_cast<const char*>(bytes16) + 8, 8);
        a.ScopeId = scopeId;
        a.Port = port;
        return a;
    }

    TUdpAddress MakeIPv4Address(const ui8 bytes[4], int port) noexcept {
        ui8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, bytes[0], bytes[1], bytes[2], bytes[3]};
        return MakeUdpAddress(mapped, 0, port);
    }

    void ToSockAddr(sockaddr_in6* out, const TUdpAddress& a) noexcept {
        // Zeroing first leaves sin6_flowinfo and any platform-specific fields at zero.
        memset(out, 0, sizeof(*out));
        out->sin6_family = AF_INET6;
        out->sin6_port = htons(static_cast<ui16>(a.Port));
        GetAddressBytes(a, &out->sin6_addr);
        out->sin6_scope_id = static_cast<ui32>(a.ScopeId);
    }

    TUdpAddress FromSockAddr(const sockaddr* addr) noexcept {
        if (addr->sa_family == AF_INET6) {
            sockaddr_in6 in6;
            // Copies sizeof(sockaddr_in6) bytes, so the caller's buffer must be at least that
            // large for this family.
            memcpy(&in6, addr, sizeof(in6));
            return MakeUdpAddress(&in6.sin6_addr, static_cast<int>(in6.sin6_scope_id), ntohs(in6.sin6_port));
        }
        if (addr->sa_family == AF_INET) {
            sockaddr_in in4;
            memcpy(&in4, addr, sizeof(in4));
            return MakeIPv4Address(reinterpret_cast<const ui8*>(&in4.sin_addr), ntohs(in4.sin_port));
        }
        return TUdpAddress();
    }

    TString FormatUdpAddress(const TUdpAddress& a) {
        char buf[1000];
        ui8 b[16];
        GetAddressBytes(a, b);
        if (a.IsIPv4()) {
            snprintf(buf, sizeof(buf), "%d.%d.%d.%d:%d", b[12], b[13], b[14], b[15], a.Port);
        } else {
            char scope[32] = "";
            if (a.ScopeId != 0) {
                // A nonzero scope goes inside the brackets, e.g. "[fe80:0:0:0:0:0:0:1%2]:9000".
                snprintf(scope, sizeof(scope), "%%%d", a.ScopeId);
            }
            unsigned g[8];
            for (int i = 0; i < 8; ++i) {
                // Each group joins two bytes, high byte first. Zero runs are not shortened, so ::1
                // prints as [0:0:0:0:0:0:0:1].
                g[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];
            }
            snprintf(buf, sizeof(buf), "[%x:%x:%x:%x:%x:%x:%x:%x%s]:%d", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7],
                     scope, a.Port);
        }
        return TString(buf);
    }
}  // namespace NPakrel
