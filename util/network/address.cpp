/*
 * Turns socket addresses into text by their family: unix socket paths, IPv4 and IPv6 text, and a
 * raw byte dump for any other family. WriteAddress adds the port to IP addresses and leaves other
 * families to WriteHost; FormatAddress runs it into a string, and WriteNetworkAddress runs it over
 * each entry of a resolver list.
 */
#include "util/network/address.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "util/generic/exception.h"
#include "util/network/ip.h"
#include "util/stream/str.h"

namespace NAddr {
    namespace {
        void WriteUnixPath(IOutputStream& out, const IRemoteAddr& addr) {
            constexpr size_t pathOffset = offsetof(sockaddr_un, sun_path);
            const size_t len = addr.SockLen();
            // A length that ends at or before sun_path holds no path, so nothing is written.
            if (len <= pathOffset) {
                return;
            }
            const char* path = reinterpret_cast<const sockaddr_un*>(addr.SockAddr())->sun_path;
            // strnlen is bounded by the bytes the length covers, so a path with no terminator
            // inside them stops at the length.
            out.Write(path, strnlen(path, len - pathOffset));
        }

        void WriteIPv4(IOutputStream& out, const sockaddr* addr) {
            char buf[INET_ADDRSTRLEN];
            FormatIPv4(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr, buf, sizeof(buf));
            out << buf;
        }

        void WriteIPv6(IOutputStream& out, const sockaddr* addr) {
            char buf[56];
            if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof(buf))) {
                throw TThrowLocation{"util/network/address", 39} + TSystemError() << "inet_ntop() failed";
            }
            out << buf;
        }

        void WriteRaw(IOutputStream& out, const IRemoteAddr& addr) {
            // Signed bytes make values above 0x7f print negative, so 0x80 comes out as -128.
            const auto* bytes = reinterpret_cast<const signed char*>(addr.SockAddr());
            const size_t len = addr.SockLen();
            bool zeros = true;
            for (size_t i = 0; i < len && zeros; ++i) {
                zeros = bytes[i] == 0;
            }
            // A length of zero skips the loop, so such an address reads as all zeros whatever its
            // family.
            if (zeros) {
                out << "(raw all zeros)";
                return;
            }
            // The family number is printed first, then every byte up to the length, the family's
            // own bytes included.
            out << "(raw " << static_cast<unsigned>(addr.SockAddr()->sa_family);
            for (size_t i = 0; i < len; ++i) {
                out << ' ' << static_cast<int>(bytes[i]);
            }
            out << ')';
        }

        // Ports of both IP families sit at the same place.
        unsigned Port(const sockaddr* addr) {
            return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
        }
    }  // namespace

    // Full length so a system call that fills the storage can be given LenPtr as its in-out size.
    TOpaqueAddr::TOpaqueAddr() noexcept
        : Storage_{}
        , Len_(sizeof(Storage_)) {
    }

    // Copies at most the storage size; bytes past the copied length stay zero.
    TOpaqueAddr::TOpaqueAddr(const IRemoteAddr& addr) noexcept
        : Storage_{}
        , Len_(addr.SockLen() < sizeof(Storage_) ? addr.SockLen() : sizeof(Storage_)) {
        memcpy(&Storage_, addr.SockAddr(), Len_);
    }

    void WriteHost(IOutputStream& out, const IRemoteAddr& addr) {
        switch (addr.SockAddr()->sa_family) {
            case AF_UNIX:
                WriteUnixPath(out, addr);
                break;
            case AF_INET:
                WriteIPv4(out, addr.SockAddr());
                break;
            case AF_INET6:
                WriteIPv6(out, addr.SockAddr());
                break;
            default:
                WriteRaw(out, addr);
        }
    }

    void WriteAddress(IOutputStream& out, const IRemoteAddr& addr) {
        switch (addr.SockAddr()->sa_family) {
            case AF_INET:
                WriteIPv4(out, addr.SockAddr());
                out << ':' << Port(addr.SockAddr());
                break;
            case AF_INET6:
                // Brackets keep the colons of IPv6 text apart from the port separator.
                out << '[';
                WriteIPv6(out, addr.SockAddr());
                out << "]:" << Port(addr.SockAddr());
                break;
            default:
                WriteHost(out, addr);
        }
    }

    TString FormatAddress(const IRemoteAddr& addr) {
        TStringStream out;
        WriteAddress(out, addr);
        return out.Take();
    }
}  // namespace NAddr

void WriteNetworkAddress(IOutputStream& out, const addrinfo* list) {
    // Only the first entry's flags and canonical name are looked at; a null name prints as (null).
    if (list && (list->ai_flags & AI_CANONNAME)) {
        out << '`' << (list->ai_canonname ? list->ai_canonname : "(null)") << "' ";
    }
    out << '[';
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry != list) {
            out << ", ";
        }
        NAddr::WriteAddress(out, NAddr::TAddrInfo(entry));
    }
    out << ']';
}
