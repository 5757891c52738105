#pragma once

// TEpollPoller: the epoll instance under the event loops. It keeps no table of
// its own (the kernel does) and reports events as the loops want them.
//
//   TEpollPoller poller;
//   poller.Set(waiter, fd, PollRead);
//   epoll_event events[16];
//   size_t n = poller.WaitD(events, 16, deadline);

#include <sys/epoll.h>

#include "util/system/types.h"

// Poll bits shared by the pollers and the loops that wait on descriptors.
enum EPollFlags : ui16 {
    PollRead = 1,     // readable
    PollWrite = 2,    // writable
    PollRdHup = 4,    // the peer shut down its writing half
    PollOneShot = 8,  // report once, then disarm
    PollModify = 16,  // the descriptor is registered already: change, not add
    PollEdge = 32,    // edge-triggered
    PollArmed = 64,   // with PollEdge: nothing to change
};

// Now on the deadline clock (util/system/deadline_clock.h), as deadlines count it.
ui64 PollerNow() noexcept;

// The wait of one system call in milliseconds for an absolute deadline:
// 0 when it has passed, at most 1000 seconds, and at least 1 ms otherwise.
int PollerTimeoutMs(ui64 deadline, ui64 now) noexcept;

class TEpollPoller {
public:
    using TEvent = epoll_event;

    // Throws TSystemError "epoll_create failed".
    TEpollPoller();
    TEpollPoller(const TEpollPoller&) = delete;
    TEpollPoller& operator=(const TEpollPoller&) = delete;
    ~TEpollPoller();

    // Registers `fd` for the poll bits `what` with `data` handed back in its
    // events; `what` 0 removes it. Without PollModify an add of a registered
    // descriptor turns into a modify. Throws TSystemError
    // "epoll add failed (fd=N, what=W)" or "epoll modify failed (fd=N, what=W)".
    void Set(void* data, int fd, ui16 what);
    // Set for a descriptor that is probably registered already: one modify,
    // and when that fails (the descriptor was closed and its number reused,
    // or was never added) the add of Set, with its errors. `what` 0 removes.
    void Rearm(void* data, int fd, ui16 what);
    // Unregisters `fd`; a descriptor that is not registered is no error.
    void Remove(int fd) noexcept;

    // One epoll_wait, repeated on EINTR; any other failure is fatal.
    size_t Wait(TEvent* events, size_t len, int timeoutMs) noexcept;
    // Waits until at least one event or the deadline (microseconds since the epoch).
    size_t WaitD(TEvent* events, size_t len, ui64 deadline) noexcept;

    // The data given to Set for the event's descriptor.
    static void* ExtractData(const TEvent& event) noexcept { return event.data.ptr; }
    // 0, or EIO for an error or hang-up.
    static int ExtractStatus(const TEvent& event) noexcept;
    // The ready poll bits; all of read, write and peer shut-down for an error or hang-up.
    static ui16 ExtractFilter(const TEvent& event) noexcept;

    int Descriptor() const noexcept { return Fd_; }

private:
    int Fd_;
};
