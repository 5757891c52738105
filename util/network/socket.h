#pragma once

// The socket services every transport shares: optional socket features of the
// system, non-blocking mode, socket options with uniform failure messages, and
// a descriptor holder that refuses to close a descriptor that is already invalid.
//
//   TSocketHandle s(socket(AF_INET, SOCK_STREAM, 0));
//   SetSocketLevelOption(s, SO_REUSEADDR, 1, "reuse addr");
//   MakeSocketNonBlocking(s);
//
// And TNetworkAddress, the shared result of resolving a host and a port:
//
//   TNetworkAddress addr("localhost", 8080);
//   for (const addrinfo* ai = addr.Info(); ai; ai = ai->ai_next) { ... }

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <utility>

#include "util/generic/exception.h"
#include "util/generic/string.h"
#include "util/network/init.h"
#include "util/system/types.h"

// What the system's socket calls support, found out once per process.
struct TSocketFeatures {
    using TAccept4 = int (*)(int fd, sockaddr* addr, socklen_t* len, int flags);

    TSocketFeatures();

    // accept4, or null when the C library or the kernel lacks it.
    TAccept4 Accept4 = nullptr;
    // Whether socket() takes SOCK_NONBLOCK in its type argument.
    bool SocketNonBlock = false;
};

// The process's feature record, probed on first use.
const TSocketFeatures& SocketFeaturesInstance();

// Sets FIONBIO; throws TSystemError "ioctl failed".
void MakeSocketNonBlocking(int fd);

// setsockopt with an int value; throws TSystemError "setsockopt() failed for " + what.
void SetSocketOption(int fd, int level, int option, int value, const char* what);

// SetSocketOption at SOL_SOCKET.
void SetSocketLevelOption(int fd, int option, int value, const char* what);

// The time SetSocketTimeoutOption sets.
inline constexpr int SocketTimeoutSeconds = 10;

// Sets a SOL_SOCKET time option (SO_RCVTIMEO, SO_SNDTIMEO) to
// SocketTimeoutSeconds; throws as SetSocketOption.
void SetSocketTimeoutOption(int fd, int option, const char* what);

// Owns one descriptor; -1 means none. Closing a descriptor that is already
// invalid (EBADF) is a fatal failure, since it means someone else closed or
// reused it; other close failures are ignored.
class TSocketHandle {
public:
    TSocketHandle() noexcept = default;
    explicit TSocketHandle(int fd) noexcept : Fd_(fd) {}
    TSocketHandle(TSocketHandle&& other) noexcept : Fd_(other.Release()) {}
    TSocketHandle& operator=(TSocketHandle&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    TSocketHandle(const TSocketHandle&) = delete;
    TSocketHandle& operator=(const TSocketHandle&) = delete;
    ~TSocketHandle() { Close(); }

    int Get() const noexcept { return Fd_; }
    operator int() const noexcept { return Fd_; }
    bool Closed() const noexcept { return Fd_ == -1; }

    // Closes the descriptor and leaves -1; does nothing when already -1.
    void Close() noexcept;
    // Closes the held descriptor and takes `fd` instead.
    void Reset(int fd) noexcept {
        Close();
        Fd_ = fd;
    }
    // Gives up ownership and leaves -1.
    int Release() noexcept {
        const int fd = Fd_;
        Fd_ = -1;
        return fd;
    }
    void Swap(TSocketHandle& other) noexcept {
        const int fd = Fd_;
        Fd_ = other.Fd_;
        other.Fd_ = fd;
    }

private:
    int Fd_ = -1;
};

// The name the HTTPS code uses for the same holder.
using TOwnedSocket = TSocketHandle;

// Frees a heap cell holding one descriptor, closing the descriptor without
// looking at the result. A null cell does nothing.
void DeleteSocketHolder(int* holder) noexcept;

// A resolver failure: the message starts with the resolver's text and its
// code, "Name or service not known(-2): ".
class TNetworkResolutionError: public kexception {
public:
    explicit TNetworkResolutionError(int error);

private:
    // errno is read before the message buffer is taken, which may change it.
    TNetworkResolutionError(int error, int savedErrno);
};

// Frees a resolver list as its origin requires: freeaddrinfo for one from
// getaddrinfo, entry by entry for one built by hand.
void FreeAddrInfoList(bool fromGetAddrInfo, addrinfo* list) noexcept;

// The getaddrinfo flags for resolving `host` (null for listening):
// AI_PASSIVE without a host, else AI_ADDRCONFIG unless the host names this
// machine (127.x.x.x, "localhost", "::1", ...), whose addresses must resolve
// whichever families are configured.
int ResolveHintFlags(const char* host);

// A resolved host and port (or a unix socket path): an immutable list of
// addrinfo entries shared by all copies.
class TNetworkAddress {
public:
    // A unix socket path, to tell it apart from a host name.
    struct TUnixSocketPath {
        explicit TUnixSocketPath(TString path) : Path(std::move(path)) {}

        TString Path;
    };

    // Resolves `host` for stream sockets of any family; throws
    // TNetworkResolutionError ("...: can not resolve HOST:PORT").
    TNetworkAddress(const TString& host, ui16 port);
    // The wildcard addresses of this machine, for listening.
    explicit TNetworkAddress(ui16 port);
    // One AF_UNIX stream entry; a path of 108 bytes or more throws kexception.
    explicit TNetworkAddress(const TUnixSocketPath& path);

    TNetworkAddress(const TNetworkAddress& other) noexcept;
    TNetworkAddress& operator=(const TNetworkAddress& other) noexcept;
    ~TNetworkAddress();

    // The first entry; the others follow through ai_next.
    const addrinfo* Info() const noexcept;

    class TImpl;

private:
    TImpl* Impl_;
};

class TNetworkAddress::TImpl {
public:
    // Resolves `host` (null for the wildcard addresses) and `port`.
    TImpl(const char* host, ui16 port);
    // Takes over a list built by hand.
    explicit TImpl(addrinfo* list) noexcept : Info_(list), FromGetAddrInfo_(false) {}
    ~TImpl() { ReleaseList(); }

    void Ref() noexcept { Refs_.fetch_add(1, std::memory_order_relaxed); }
    // Drops a reference; the last one frees the list and the record.
    void UnRef() noexcept;
    // Frees the list and leaves the record without one.
    void ReleaseList() noexcept;

    const addrinfo* Info() const noexcept { return Info_; }

private:
    std::atomic<i64> Refs_{1};
    addrinfo* Info_ = nullptr;
    bool FromGetAddrInfo_ = true;
};
