/*
 * Tells a reply write whether its peer still takes bytes, comparing bytes written and the socket's
 * queued output with the look before; each wait ends at the stall time or at the write's own
 * deadline.
 */
#include "library/cpp/kiv/http/write_stall.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <climits>

#include "library/cpp/kiv/handle.h"
#include "library/cpp/kiv/message.h"

namespace NKiv::NHttp {
    bool TWriteProgress::Moved(ui64 written) noexcept {
        // Bytes sent and not acknowledged yet, or not sent at all.
        int queued = 0;
        if (ioctl(Fd_, TIOCOUTQ, &queued) != 0) {
            // A failed look counts as a full queue, so on the next look only newly written bytes
            // can show progress.
            queued = INT_MAX;
        }
        const bool moved = Unacknowledged_ < 0 || written > Written_ || queued < Unacknowledged_;
        Written_ = written;
        Unacknowledged_ = queued;
        return moved;
    }

    ui64 TWriteProgress::NextWait(ui64 whole) noexcept {
        return std::min(whole, DeadlineAfter(ServerWriteStallTimeout.load(std::memory_order_relaxed)));
    }

    bool TWriteProgress::GoesOn(ui64 written, ui64 whole) noexcept {
        return NowMicroSeconds() < whole && Moved(written);
    }
}  // namespace NKiv::NHttp
