#include "library/cpp/kiv/http/write_stall.h"

#include <sys/ioctl.h>

#include <climits>

namespace NKiv::NHttp {
    namespace {
        // Bytes sent and not acknowledged yet, or not sent at all; INT_MAX
        // when the socket cannot say.
        int Unacknowledged(int fd) noexcept {
            int queued = 0;
            return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : INT_MAX;
        }
    }  // namespace

    TWriteProgress::TWriteProgress(int fd) noexcept
        : Fd_(fd), Unacknowledged_(Unacknowledged(fd)) {
    }

    bool TWriteProgress::Moved(ui64 written) noexcept {
        const int queued = Unacknowledged(Fd_);
        const bool moved = written > Written_ || queued < Unacknowledged_;
        Written_ = written;
        Unacknowledged_ = queued;
        return moved;
    }
}  // namespace NKiv::NHttp
