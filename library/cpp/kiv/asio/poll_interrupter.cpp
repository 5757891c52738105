/*
 * Wraps a non-blocking eventfd: Interrupt adds one to its counter to wake a loop that polls it,
 * ResetInterrupt drains it, and both retry only on EINTR.
 */
#include "library/cpp/kiv/asio/poll_interrupter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "util/system/file.h"
#include "util/system/types.h"

namespace NAsio {
    int MakePollInterrupter() {
        const int fd = eventfd(0, EFD_NONBLOCK);
        if (fd < 0) {
            throw TThrowLocation("library/cpp/kiv/asio/poll_interrupter", 23) + TFileError()
                << "failed to create a eventfd";
        }
        return fd;
    }

    void ClosePollInterrupter(int fd) noexcept {
        close(fd);
    }

    void Interrupt(int fd) noexcept {
        const ui64 one = 1;
        // Only an overflow of the counter could fail, and the loop is awake then.
        while (write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
    }

    void ResetInterrupt(int fd) noexcept {
        // One read of an eventfd returns and zeroes the whole counter. When the counter is zero,
        // the non-blocking read fails with EAGAIN and changes nothing.
        ui64 unit;
        while (read(fd, &unit, sizeof(unit)) < 0 && errno == EINTR) {
        }
    }
}  // namespace NAsio
