#include "library/cpp/kiv/http/write_stall.h"

#include <sys/ioctl.h>

#include <climits>

namespace NKiv::NHttp {
    bool TWriteProgress::Moved(ui64 written) noexcept {
        // Bytes sent and not acknowledged yet, or not sent at all.
        int queued = 0;
        if (ioctl(Fd_, TIOCOUTQ, &queued) != 0) {
            queued = INT_MAX;
        }
        const bool moved = Unacknowledged_ < 0 || written > Written_ || queued < Unacknowledged_;
        Written_ = written;
        Unacknowledged_ = queued;
        return moved;
    }
}  // namespace NKiv::NHttp
