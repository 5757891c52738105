#include "util/network/socket.h"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "util/generic/exception.h"
#include "util/generic/singleton.h"
#include "util/system/fatal.h"

namespace {
    constexpr TStringBuf SocketFile = "util/network/socket";

    [[noreturn]] void ThrowOptionError(const char* what) {
        throw TThrowLocation{SocketFile, 76} + TSystemError() << "setsockopt() failed for "
                                                              << (what ? what : "(null)");
    }
}  // namespace

TSocketFeatures::TSocketFeatures() {
    Accept4 = reinterpret_cast<TAccept4>(dlsym(RTLD_DEFAULT, "accept4"));
    if (Accept4 && Accept4(-1, nullptr, nullptr, SOCK_NONBLOCK) == -1 && errno == ENOSYS) {
        Accept4 = nullptr;
    }
    TSocketHandle probe(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    SocketNonBlock = !probe.Closed();
}

const TSocketFeatures& SocketFeaturesInstance() {
    return *Singleton<TSocketFeatures>();
}

void MakeSocketNonBlocking(int fd) {
    int on = 1;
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
    const timeval timeout{10, 0};
    if (setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof(timeout)) != 0) {
        ThrowOptionError(what);
    }
}

void TSocketHandle::Close() noexcept {
    if (Fd_ == -1) {
        return;
    }
    if (close(Fd_) != 0 && errno == EBADF) {
        FailAndAbort(SocketFile, 564, "Close", "errno != EBADF", " must not quietly close bad descriptor: fd=%d", Fd_);
    }
    Fd_ = -1;
}

void DeleteSocketHolder(int* holder) noexcept {
    if (holder) {
        close(*holder);
        delete holder;
    }
}
