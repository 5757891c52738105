#include "library/cpp/coroutine/engine/network.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "util/generic/exception.h"

static_assert(sizeof(TIoVectorPart) == sizeof(iovec) && offsetof(TIoVectorPart, Len) == offsetof(iovec, iov_len));

namespace {
    int WaitFor(TCont* cont, int fd, ui16 what, ui64 deadline) {
        TFdEvent event(cont, fd, what, deadline);
        return cont->Executor()->WaitIoEvent(&event);
    }

    size_t TotalLength(const TIoVectorPart* parts, size_t count) noexcept {
        size_t total = 0;
        for (size_t i = 0; i < count; ++i) {
            total += parts[i].Len;
        }
        return total;
    }
}  // namespace

int ContPollD(TCont* cont, int fd, ui64 timeoutUs) {
    return WaitFor(cont, fd, PollRead, DeadlineAfter(PollerNow(), timeoutUs));
}

TIoStatus ContReadVectorD(TCont* cont, int fd, TIoVector vec, ui64 deadline) {
    TContExecutor* executor = cont->Executor();
    const size_t count = std::min(vec.Count, MaxIoParts);
    // When the last read most likely emptied the descriptor, wait first and
    // save the read that would fail with EAGAIN. Should that wait fail, the
    // read still runs once, so data already there is returned as before
    // rather than a timeout or a cancellation.
    bool waited = executor->TakeLikelyEmpty(fd);
    int status = 0;
    if (waited) {
        try {
            status = WaitFor(cont, fd, PollRead, deadline);
        } catch (...) {
            // The number now names something the poller refuses (a regular
            // file, say): reading first, as usual, decides.
            waited = false;
        }
    }
    for (;;) {
        const ssize_t got = readv(fd, reinterpret_cast<const iovec*>(vec.Parts), static_cast<int>(count));
        if (got > 0 && (waited || static_cast<size_t>(got) < TotalLength(vec.Parts, count))) {
            executor->NoteLikelyEmpty(fd);
        }
        if (got >= 0) {
            return TIoStatus{static_cast<ui64>(got), 0};
        }
        if (errno != EAGAIN) {
            return TIoStatus{0, errno};
        }
        if (status == 0) {
            status = WaitFor(cont, fd, PollRead, deadline);
            waited = true;
        }
        if (status != 0) {
            return TIoStatus{0, status};
        }
    }
}

TIoStatus ContWriteVectorD(TCont* cont, int fd, TIoVector& vec) {
    TIoStatus result;
    for (;;) {
        // Empty parts at the front are written already.
        while (vec.Count && vec.Parts->Len == 0) {
            ++vec.Parts;
            --vec.Count;
        }
        if (vec.Count == 0) {
            return result;
        }
        const ssize_t put =
            writev(fd, reinterpret_cast<const iovec*>(vec.Parts), static_cast<int>(std::min(vec.Count, MaxIoParts)));
        if (put > 0) {
            result.Processed += static_cast<ui64>(put);
            size_t left = static_cast<size_t>(put);
            while (vec.Count && left >= vec.Parts->Len) {
                left -= vec.Parts->Len;
                ++vec.Parts;
                --vec.Count;
            }
            if (left) {
                vec.Parts->Buf = static_cast<const char*>(vec.Parts->Buf) + left;
                vec.Parts->Len -= left;
            }
            continue;
        }
        if (put == 0) {
            // Nothing taken of a non-empty write: retrying would spin.
            result.Status = EIO;
            return result;
        }
        if (errno != EAGAIN) {
            result.Status = errno;
            return result;
        }
        if (const int status = WaitFor(cont, fd, PollWrite, TContExecutor::NoDeadline)) {
            result.Status = status;
            return result;
        }
    }
}

void CheckIOStatus(int status) {
    if (status != 0) {
        throw TThrowLocation("library/cpp/coroutine/engine/iostatus", 26) + TSystemError(status) << "io error";
    }
}

int ContConnectD(TCont* cont, TSocketHandle& holder, const addrinfo& address, ui64 deadline) {
    TSocketHandle sock;
    if (SocketFeaturesInstance().SocketNonBlock) {
        sock.Reset(socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK, address.ai_protocol));
        if (sock.Closed()) {
            return errno;
        }
    } else {
        sock.Reset(socket(address.ai_family, address.ai_socktype, address.ai_protocol));
        if (sock.Closed()) {
            return errno;
        }
        MakeSocketNonBlocking(sock);
    }
    if (connect(sock, address.ai_addr, address.ai_addrlen) == -1) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            return errno;  // the socket closes with its holder
        }
        int status;
        {
            TFdEvent event(cont, sock, PollWrite, deadline);
            status = cont->Executor()->WaitIoEvent(&event);
        }
        if (status == ETIMEDOUT || status == ECANCELED) {
            return status;
        }
        // A failed connect is reported by the poller as an error condition
        // (EIO from epoll); the socket's own error says what went wrong.
        int error = 0;
        socklen_t len = sizeof(error);
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) == -1) {
            return errno;
        }
        if (error != 0) {
            return error;
        }
        if (status != 0) {
            return status;
        }
    }
    holder = std::move(sock);
    return 0;
}

size_t TContIO::DoRead(void* buf, size_t len) {
    TIoVectorPart part{buf, len};
    const TIoStatus status = ContReadVectorD(Cont_, Fd_, TIoVector{&part, 1}, TContExecutor::NoDeadline);
    CheckIOStatus(status.Status);
    return status.Processed;
}

void TContIO::DoWrite(const void* buf, size_t len) {
    TIoVectorPart part{buf, len};
    TIoVector vec{&part, 1};
    CheckIOStatus(ContWriteVectorD(Cont_, Fd_, vec).Status);
}
