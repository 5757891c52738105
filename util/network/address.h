#pragma once

// Socket addresses: one interface over the POSIX sockaddr with one class per
// origin, and their text forms for messages and logs.
//
//   NAddr::TIPv6Addr addr(sin6);
//   out << "peer ";
//   NAddr::WriteAddress(out, addr);   // "[2001:db8::1]:443"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "util/generic/string.h"
#include "util/stream/output.h"
#include "util/system/types.h"

namespace NAddr {
    // A socket address: the family is the first 16 bits of SockAddr().
    class IRemoteAddr {
    public:
        virtual ~IRemoteAddr() = default;

        virtual const sockaddr* SockAddr() const = 0;
        virtual socklen_t SockLen() const = 0;
    };

    // A counted reference to an address, shared by the ones that keep it.
    using TAddrRef = std::shared_ptr<IRemoteAddr>;

    // Raw storage of any family, for addresses that accept() or recvfrom() fill.
    class TOpaqueAddr: public IRemoteAddr {
    public:
        // All zeros, with the length of the whole storage.
        TOpaqueAddr() noexcept;
        // A copy of another address.
        explicit TOpaqueAddr(const IRemoteAddr& addr) noexcept;

        const sockaddr* SockAddr() const override { return reinterpret_cast<const sockaddr*>(&Storage_); }
        socklen_t SockLen() const override { return Len_; }

        // For the system call that fills it.
        sockaddr* MutableAddr() noexcept { return reinterpret_cast<sockaddr*>(&Storage_); }
        socklen_t* LenPtr() noexcept { return &Len_; }

    private:
        sockaddr_storage Storage_;
        socklen_t Len_;
    };

    class TIPv4Addr: public IRemoteAddr {
    public:
        explicit TIPv4Addr(const sockaddr_in& addr) noexcept : Addr_(addr) {}

        const sockaddr* SockAddr() const override { return reinterpret_cast<const sockaddr*>(&Addr_); }
        socklen_t SockLen() const override { return sizeof(Addr_); }

    private:
        sockaddr_in Addr_;
    };

    class TIPv6Addr: public IRemoteAddr {
    public:
        explicit TIPv6Addr(const sockaddr_in6& addr) noexcept : Addr_(addr) {}

        const sockaddr* SockAddr() const override { return reinterpret_cast<const sockaddr*>(&Addr_); }
        socklen_t SockLen() const override { return sizeof(Addr_); }

    private:
        sockaddr_in6 Addr_;
    };

    // A view of one entry of a resolver list; the list must outlive it.
    class TAddrInfo: public IRemoteAddr {
    public:
        explicit TAddrInfo(const addrinfo* info) noexcept : Info_(info) {}

        const sockaddr* SockAddr() const override { return Info_->ai_addr; }
        socklen_t SockLen() const override { return Info_->ai_addrlen; }

    private:
        const addrinfo* Info_;
    };

    // The host part: a unix socket path, dotted IPv4 text or IPv6 text; other
    // families as "(raw all zeros)" or "(raw FAMILY B1 B2 ...)" with the bytes
    // as signed decimals. Throws TSystemError when the text cannot be made.
    void WriteHost(IOutputStream& out, const IRemoteAddr& addr);

    // Host and port: "1.2.3.4:80", "[::1]:80", a unix socket path alone, or
    // the raw form of WriteHost.
    void WriteAddress(IOutputStream& out, const IRemoteAddr& addr);

    // WriteAddress into a new string.
    TString FormatAddress(const IRemoteAddr& addr);
}  // namespace NAddr

// A resolver list: "[1.2.3.4:80, [::1]:80]", preceded by "`NAME' " when
// the list carries its canonical name.
void WriteNetworkAddress(IOutputStream& out, const addrinfo* list);
