#include "library/cpp/coroutine/engine/network.h"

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
}  // namespace

int ContPollD(TCont* cont, int fd, ui64 timeoutUs) {
    return WaitFor(cont, fd, PollRead, DeadlineAfter(PollerClockNow(), timeoutUs));
}

TIoStatus ContReadVectorD(TCont* cont, int fd, TIoVector vec, ui64 deadline) {
    for (;;) {
        const ssize_t got =
            readv(fd, reinterpret_cast<const iovec*>(vec.Parts), static_cast<int>(std::min(vec.Count, MaxIoParts)));
        if (got >= 0) {
            return TIoStatus{static_cast<ui64>(got), 0};
        }
        if (errno != EAGAIN) {
            return TIoStatus{0, errno};
        }
        if (const int status = WaitFor(cont, fd, PollRead, deadline)) {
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
