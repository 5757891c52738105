/*
 * Wraps one epoll descriptor: Set and Rearm turn the shared poll bits into epoll_ctl adds,
 * modifies and deletes, Wait and WaitD collect ready events, and the static Extract helpers turn
 * each event back into its data, status and poll bits. WaitD converts an absolute microsecond
 * deadline into millisecond waits through PollerTimeoutMs and waits again until an event comes or
 * the deadline clock reaches the deadline. Control failures throw TSystemError naming descriptor
 * and mask; a failing wait aborts the process.
 */
#include "util/network/pollerimpl.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/generic/exception.h"
#include "util/system/deadline_clock.h"
#include "util/system/fatal.h"

namespace {
    constexpr TStringBuf PollerFile = "util/network/pollerimpl";

    // Builds the TSystemError from the current errno, which the test reads back as Status().
    [[noreturn]] void ThrowCtlError(int line, const char* action, int fd, ui16 what) {
        throw TThrowLocation{PollerFile, line} + TSystemError()
            << "epoll " << action << " failed (fd=" << fd << ", what=" << what << ")";
    }
}  // namespace

ui64 PollerNow() noexcept {
    return DeadlineClockNow();
}

int PollerTimeoutMs(ui64 deadline, ui64 now) noexcept {
    // A passed deadline gives a non-blocking poll, and the check also keeps deadline - now from
    // wrapping below zero.
    if (deadline < now) {
        return 0;
    }
    // Caps one wait at 1e9 microseconds (1000 s) so the millisecond count fits an int; WaitD waits
    // again for longer deadlines.
    const ui64 remaining = std::min<ui64>(deadline - now, 1000000000);
    if (remaining == 0) {
        return 0;
    }
    // Rounds down but never to 0: 1500 µs waits 1 ms and 1 µs also waits 1 ms instead of spinning,
    // while 2000 µs waits 2 ms.
    return static_cast<int>(std::max<ui64>(remaining / 1000, 1));
}

TEpollPoller::TEpollPoller()
    : Fd_(epoll_create1(0)) {
    // epoll_create1 returns -1 with errno set, which the TSystemError picks up.
    if (Fd_ < 0) {
        throw TThrowLocation{PollerFile, 211} + TSystemError() << "epoll_create failed";
    }
}

TEpollPoller::~TEpollPoller() {
    close(Fd_);
}

namespace {
    // Translates each shared poll bit into its epoll flag one by one; PollModify and PollArmed
    // have no epoll counterpart and are dropped.
    epoll_event EventFor(void* data, ui16 what) noexcept {
        epoll_event event{};
        event.data.ptr = data;
        if (what & PollEdge) {
            event.events |= ui32(EPOLLET);
        }
        event.events |= (what & PollRead) ? ui32(EPOLLIN) : 0u;
        event.events |= (what & PollWrite) ? ui32(EPOLLOUT) : 0u;
        event.events |= (what & PollRdHup) ? ui32(EPOLLRDHUP) : 0u;
        event.events |= (what & PollOneShot) ? ui32(EPOLLONESHOT) : 0u;
        return event;
    }
}  // namespace

void TEpollPoller::Set(void* data, int fd, ui16 what) {
    if (what == 0) {
        Remove(fd);
        return;
    }
    // An edge-triggered registration that is already armed needs no epoll_ctl, so even a bad
    // descriptor causes no error here.
    if ((what & PollEdge) && (what & PollArmed)) {
        return;
    }
    epoll_event event = EventFor(data, what);
    // PollModify means the caller knows the descriptor is registered, so a failing modify (for
    // example ENOENT) throws rather than falling back to an add.
    if (what & PollModify) {
        if (epoll_ctl(Fd_, EPOLL_CTL_MOD, fd, &event) == -1) {
            ThrowCtlError(256, "modify", fd, what);
        }
        return;
    }
    if (epoll_ctl(Fd_, EPOLL_CTL_ADD, fd, &event) == -1) {
        // Only EEXIST, meaning already registered, is retried as a modify; any other add error,
        // such as EBADF, is thrown.
        if (errno != EEXIST) {
            ThrowCtlError(260, "add", fd, what);
        }
        if (epoll_ctl(Fd_, EPOLL_CTL_MOD, fd, &event) == -1) {
            ThrowCtlError(264, "modify", fd, what);
        }
    }
}

void TEpollPoller::Rearm(void* data, int fd, ui16 what) {
    // Removal and the armed edge case need no modify attempt, so they go to Set unchanged.
    if (what == 0 || ((what & PollEdge) && (what & PollArmed))) {
        Set(data, fd, what);
        return;
    }
    epoll_event event = EventFor(data, what);
    if (epoll_ctl(Fd_, EPOLL_CTL_MOD, fd, &event) == -1) {
        // Clearing PollModify makes Set try an add: for fd -1 the mask 17 becomes 1 and the add
        // fails with EBADF, reported as "epoll add failed (fd=-1, what=1)".
        Set(data, fd, static_cast<ui16>(what & ~PollModify));
    }
}

void TEpollPoller::Remove(int fd) noexcept {
    epoll_event event{};
    // The result is ignored: deleting an unregistered or closed descriptor is not an error for
    // callers. The event argument is passed because older kernels require a non-null pointer.
    epoll_ctl(Fd_, EPOLL_CTL_DEL, fd, &event);
}

size_t TEpollPoller::Wait(TEvent* events, size_t len, int timeoutMs) noexcept {
    // Caps the count at 2^30 so the conversion to epoll_wait's int parameter cannot overflow.
    const int maxEvents = static_cast<int>(std::min<size_t>(len, 1 << 30));
    int ret;
    do {
        ret = epoll_wait(Fd_, events, maxEvents, timeoutMs);
    } while (ret < 0 && errno == EINTR);
    if (ret < 0) {
        // Any error other than EINTR, such as EBADF for a closed epoll descriptor, aborts the
        // process.
        FailAndAbort(PollerFile, 280, "Wait", "ret >= 0", " epoll wait error: %s", strerror(errno));
    }
    return static_cast<size_t>(ret);
}

size_t TEpollPoller::WaitD(TEvent* events, size_t len, ui64 deadline) noexcept {
    for (;;) {
        // The timeout is recomputed from the clock on each pass, so an early return or a capped
        // wait only shortens the next one.
        const size_t count = Wait(events, len, PollerTimeoutMs(deadline, PollerNow()));
        // Returns on the first event, or with 0 once the deadline clock has reached the deadline.
        if (count || PollerNow() >= deadline) {
            return count;
        }
    }
}

int TEpollPoller::ExtractStatus(const TEvent& event) noexcept {
    // An error or hang-up becomes EIO; epoll reports both even when they were not requested.
    return (event.events & (EPOLLERR | EPOLLHUP)) ? EIO : 0;
}

ui16 TEpollPoller::ExtractFilter(const TEvent& event) noexcept {
    if (event.events & (EPOLLERR | EPOLLHUP)) {
        // Every bit is set on error or hang-up so any waiter on this descriptor wakes and sees the
        // failure.
        return PollRead | PollWrite | PollRdHup;
    }
    ui16 filter = 0;
    filter |= (event.events & EPOLLIN) ? PollRead : 0;
    filter |= (event.events & EPOLLOUT) ? PollWrite : 0;
    filter |= (event.events & EPOLLRDHUP) ? PollRdHup : 0;
    return filter;
}
