#include "library/cpp/kiv/pipequeue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "library/cpp/coroutine/engine/network.h"
#include "util/system/file.h"

namespace NKiv::NPrivate {
    int MakePipeQueueEventFd() {
        const int fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE);
        if (fd < 0) {
            throw TThrowLocation("library/cpp/kiv/pipequeue", 25) + TFileError() << "failed to create a eventfd";
        }
        return fd;
    }

    void ClosePipeQueueEventFd(int fd) noexcept {
        close(fd);
    }

    void WakePipeQueue(int fd) noexcept {
        const ui64 one = 1;
        // Only an overflow of the 64-bit counter could fail, and then the
        // consumer is awake anyway.
        while (write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
    }

    bool SleepOnPipeQueue(TCont* cont, int fd) noexcept {
        // The consumer comes here when the queue was empty, so the eventfd is
        // nearly always empty too: waiting first spares a read that would fail.
        if (ContPollD(cont, fd, TContExecutor::NoDeadline) != 0) {
            return false;
        }
        ui64 unit = 0;
        TIoVectorPart part{&unit, sizeof(unit)};
        return ContReadVectorD(cont, fd, TIoVector{&part, 1}, TContExecutor::NoDeadline).Processed > 0;
    }
}  // namespace NKiv::NPrivate
