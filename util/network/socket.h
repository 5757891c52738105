#pragma once

// The socket services every transport shares: optional socket features of the
// system, non-blocking mode, socket options with uniform failure messages, and
// a descriptor holder that refuses to close a descriptor that is already invalid.
//
//   TSocketHandle s(socket(AF_INET, SOCK_STREAM, 0));
//   SetSocketLevelOption(s, SO_REUSEADDR, 1, "reuse addr");
//   MakeSocketNonBlocking(s);

#include <sys/socket.h>

#include "util/network/init.h"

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

// Sets a SOL_SOCKET time option (SO_RCVTIMEO, SO_SNDTIMEO) to 10 seconds;
// throws as SetSocketOption.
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
