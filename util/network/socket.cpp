/*
 * Socket helpers and TNetworkAddress: probes accept4 and SOCK_NONBLOCK once per process, sets
 * options with failures thrown as TSystemError, closes handles, and resolves a host and port or a
 * unix path into an addrinfo list. TNetworkAddress holds a reference-counted TImpl that owns the
 * list; copies share it and the last UnRef deletes it. Lists from getaddrinfo go back through
 * freeaddrinfo and hand-built unix lists through free, which FreeAddrInfoList chooses by its flag.
 */
#include "util/network/socket.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "util/generic/exception.h"
#include "util/generic/hash.h"
#include "util/generic/singleton.h"
#include "util/system/fatal.h"

namespace {
    constexpr TStringBuf SocketFile = "util/network/socket";

    [[noreturn]] void ThrowOptionError(const char* what) {
        // A null description prints as "(null)"; errno from the failed call becomes the error
        // status.
        throw TThrowLocation{SocketFile, 76} + TSystemError() << "setsockopt() failed for "
                                                              << (what ? what : "(null)");
    }
}  // namespace

TSocketFeatures::TSocketFeatures() {
    // Looked up at run time, so the pointer is null where the C library has no accept4.
    Accept4 = reinterpret_cast<TAccept4>(dlsym(RTLD_DEFAULT, "accept4"));
    // A call on descriptor -1 cannot accept anything; ENOSYS marks a stub with no kernel support,
    // while EBADF means accept4 works.
    if (Accept4 && Accept4(-1, nullptr, nullptr, SOCK_NONBLOCK) == -1 && errno == ENOSYS) {
        Accept4 = nullptr;
    }
    // Creating a socket with SOCK_NONBLOCK fails where that flag is not understood, so success
    // alone sets the feature.
    TSocketHandle probe(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    SocketNonBlock = !probe.Closed();
}

const TSocketFeatures& SocketFeaturesInstance() {
    return *Singleton<TSocketFeatures>();
}

void MakeSocketNonBlocking(int fd) {
    int on = 1;
    // FIONBIO with a nonzero value switches the descriptor to non-blocking in one call, without
    // reading the flags first.
    if (ioctl(fd, FIONBIO, &on) < 0) {
        throw TThrowLocation{SocketFile, 1190} + TSystemError() << "ioctl failed";
    }
}

void SetSocketOption(int fd, int level, int option, int value, const char* what) {
    if (setsockopt(fd, level, option, &value, sizeof(value)) != 0) {
        ThrowOptionError(what);
    }
}

void SetSocketLevelOption(int fd, int option, int value, const char* what) {
    SetSocketOption(fd, SOL_SOCKET, option, value, what);
}

void SetSocketTimeoutOption(int fd, int option, const char* what) {
    // The timeout is a whole number of seconds, SocketTimeoutSeconds, with no microseconds.
    const timeval timeout{SocketTimeoutSeconds, 0};
    if (setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof(timeout)) != 0) {
        ThrowOptionError(what);
    }
}

void TSocketHandle::Close() noexcept {
    if (Fd_ == -1) {
        return;
    }
    // EBADF means the number was already closed, possibly now reused by another file, so it
    // aborts; other close errors still count as closed.
    if (close(Fd_) != 0 && errno == EBADF) {
        FailAndAbort(SocketFile, 564, "Close", "errno != EBADF", " must not quietly close bad descriptor: fd=%d", Fd_);
    }
    // Resetting to -1 makes a second Close do nothing.
    Fd_ = -1;
}

void DeleteSocketHolder(int* holder) noexcept {
    // A null holder is ignored; otherwise its descriptor is closed and the holder freed.
    if (holder) {
        close(*holder);
        delete holder;
    }
}

namespace {
    struct TLoopbackNames {
        // Matched exactly, case included, against the host text; "::1" is here because the IPv4
        // parse never accepts it.
        std::unordered_set<TString, THash<TString>> Names{
            "localhost", "localhost.localdomain", "localhost6", "localhost6.localdomain6", "::1",
        };
    };

    const std::unordered_set<TString, THash<TString>>& LoopbackNamesInstance() {
        return Singleton<TLoopbackNames>()->Names;
    }

    addrinfo* MakeUnixSocketList(const TString& path) {
        // calloc zero-fills, so sun_path ends in a NUL after a path shorter than 108 bytes, and
        // the list can be released with free.
        sockaddr_un* addr = static_cast<sockaddr_un*>(calloc(1, sizeof(sockaddr_un)));
        addrinfo* entry = static_cast<addrinfo*>(calloc(1, sizeof(addrinfo)));
        // If one allocation fails, both are freed (free ignores null) before bad_alloc.
        if (!addr || !entry) {
            free(addr);
            free(entry);
            throw std::bad_alloc();
        }
        addr->sun_family = AF_UNIX;
        memcpy(addr->sun_path, path.data(), path.size());
        entry->ai_family = AF_UNIX;
        entry->ai_socktype = SOCK_STREAM;
        entry->ai_protocol = 0;
        entry->ai_addr = reinterpret_cast<sockaddr*>(addr);
        // Reports the full structure size, 110 bytes, not the length of the path.
        entry->ai_addrlen = sizeof(sockaddr_un);
        return entry;
    }
}  // namespace

TNetworkResolutionError::TNetworkResolutionError(int error)
    : TNetworkResolutionError(error, errno) {
}

TNetworkResolutionError::TNetworkResolutionError(int error, int savedErrno) {
    const char* text = gai_strerror(error);
    *this << (text ? text : "(null)") << '(' << error;
    if (error == EAI_SYSTEM) {
        *this << "; errno=" << savedErrno;
    }
    *this << "): ";
}

void FreeAddrInfoList(bool fromGetAddrInfo, addrinfo* list) noexcept {
    if (!list) {
        return;
    }
    // getaddrinfo lists have their own allocator and must go back through freeaddrinfo.
    if (fromGetAddrInfo) {
        freeaddrinfo(list);
        return;
    }
    // Entries built by hand share the address block hung on the first one.
    sockaddr* block = list->ai_addr;
    // next is saved before each entry is freed.
    while (list) {
        addrinfo* next = list->ai_next;
        free(list->ai_canonname);
        free(list);
        list = next;
    }
    free(block);
}

int ResolveHintFlags(const char* host) {
    if (!host) {
        // A null host means listening on every local address, so the wildcard hint is used.
        return AI_PASSIVE;
    }
    in_addr ipv4{};
    if (inet_pton(AF_INET, host, &ipv4) == 1) {
        return reinterpret_cast<const ui8*>(&ipv4.s_addr)[0] == 127 ? 0 : AI_ADDRCONFIG;
    }
    // AI_ADDRCONFIG returns only families with a configured non-loopback address, so loopback
    // hosts drop it to resolve even on a machine with only loopback.
    return LoopbackNamesInstance().contains(TString(host)) ? 0 : AI_ADDRCONFIG;
}

TNetworkAddress::TImpl::TImpl(const char* host, ui16 port) {
    char service[8];
    // The largest port, 65535, takes five digits plus the NUL, well inside eight bytes.
    snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ResolveHintFlags(host);
    addrinfo* list = nullptr;
    const int error = getaddrinfo(host, service, &hints, &list);
    if (error) {
        // The error object is built first so it records errno before FreeAddrInfoList runs.
        TNetworkResolutionError exc(error);
        // The list is passed in case getaddrinfo left one behind; null is ignored.
        FreeAddrInfoList(true, list);
        throw TThrowLocation{SocketFile, 1027} + std::move(exc)
            << ": can not resolve " << (host ? host : "(null)") << ':' << static_cast<unsigned>(port);
    }
    Info_ = list;
}

void TNetworkAddress::TImpl::UnRef() noexcept {
    // fetch_sub returns the old count, so 1 means this was the last reference; acq_rel makes the
    // other holders' writes visible before the delete.
    if (Refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

void TNetworkAddress::TImpl::ReleaseList() noexcept {
    FreeAddrInfoList(FromGetAddrInfo_, Info_);
    Info_ = nullptr;
}

TNetworkAddress::TNetworkAddress(const TString& host, ui16 port)
    : Impl_(new TImpl(host.c_str(), port)) {
    NetworkAddressInitInstance();
}

TNetworkAddress::TNetworkAddress(ui16 port)
    : Impl_(new TImpl(nullptr, port)) {
    NetworkAddressInitInstance();
}

TNetworkAddress::TNetworkAddress(const TUnixSocketPath& path) {
    // A path of 108 bytes or more leaves no room for the terminating NUL and is rejected before
    // allocating.
    if (path.Path.size() >= sizeof(sockaddr_un::sun_path)) {
        kthrow kexception() << "Unix socket path more than " << sizeof(sockaddr_un::sun_path);
    }
    addrinfo* list = MakeUnixSocketList(path.Path);
    // nothrow lets a failed allocation free the hand-built list before throwing bad_alloc, which a
    // throwing new would leak.
    Impl_ = new (std::nothrow) TImpl(list);
    if (!Impl_) {
        FreeAddrInfoList(false, list);
        throw std::bad_alloc();
    }
    NetworkAddressInitInstance();
}

TNetworkAddress::TNetworkAddress(const TNetworkAddress& other) noexcept
    : Impl_(other.Impl_) {
    Impl_->Ref();
}

TNetworkAddress& TNetworkAddress::operator=(const TNetworkAddress& other) noexcept {
    // Taking the new reference before dropping the old one keeps self-assignment from deleting the
    // shared TImpl.
    other.Impl_->Ref();
    Impl_->UnRef();
    Impl_ = other.Impl_;
    return *this;
}

TNetworkAddress::~TNetworkAddress() {
    Impl_->UnRef();
}

const addrinfo* TNetworkAddress::Info() const noexcept {
    return Impl_->Info();
}
