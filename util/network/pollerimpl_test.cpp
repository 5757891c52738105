/*
 * Tests TEpollPoller on unix socket pairs: the timeout arithmetic, readiness with the registered
 * data, one-shot and edge modes, Rearm falling back to an add for unregistered or reused
 * descriptors, hang-up status, control error text and the fatal wait. TPollerWait adapts the
 * poller to the shared timed-wait checks, which run under each clock gap against the wall clock.
 */
#include "util/network/pollerimpl.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "util/generic/exception.h"
#include "util/network/socket.h"
#include "util/system/testing/clock_gap.h"

namespace {
    struct TPair {
        TPair() {
            int fds[2];
            // A stream socket pair is connected from the start, so a byte written to one end makes
            // the other end readable.
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            A.Reset(fds[0]);
            B.Reset(fds[1]);
        }

        TSocketHandle A;
        TSocketHandle B;
    };

    ui64 Soon() {
        // Five seconds ahead in microseconds: enough for events already pending to be reported
        // before the deadline.
        return PollerNow() + 5000000;
    }

    class TPollerWait: public ITimedWait {
    public:
        // Only end A is watched for reading, so a wait ends early only after Wake writes to B.
        TPollerWait() { Poller_.Set(&Pair_, Pair_.A, PollRead); }

        bool WaitUntil(ui64 deadline) override {
            TEpollPoller::TEvent event;
            // Reports true when the wait ran to its deadline with no event.
            return Poller_.WaitD(&event, 1, deadline) == 0;
        }

        void Wake() override { EXPECT_EQ(write(Pair_.B, "x", 1), 1); }

    private:
        TEpollPoller Poller_;
        TPair Pair_;
    };
}  // namespace

TEST(PollerTimeout, RoundsToMillisecondsWithinBounds) {
    const ui64 now = 1000000000000;
    const struct {
        ui64 Deadline;
        int Expected;
    } cases[] = {
        {now - 1, 0},
        {0, 0},
        {now, 0},
        {now + 1, 1},
        {now + 1500, 1},
        {now + 1999, 1},
        {now + 2000, 2},
        {now + 3000000, 3000},
        {now + 1000000000, 1000000},
        {~ui64(0), 1000000},
    };
    for (const auto& c : cases) {
        // For deadlines below now the printed difference wraps around as an unsigned number.
        EXPECT_EQ(PollerTimeoutMs(c.Deadline, now), c.Expected) << c.Deadline - now;
    }
}

TEST(EpollPoller, ReportsReadinessWithTheRegisteredData) {
    TEpollPoller poller;
    TPair pair;
    int tag = 0;
    poller.Set(&tag, pair.A, PollRead);
    // An add of a registered descriptor becomes a modify.
    poller.Set(&tag, pair.A, PollRead | PollRdHup);

    TEpollPoller::TEvent events[4];
    // 2000 µs with nothing written: WaitD runs to its deadline and returns 0.
    EXPECT_EQ(poller.WaitD(events, 4, PollerNow() + 2000), 0u);

    ASSERT_EQ(write(pair.B, "x", 1), 1);
    ASSERT_EQ(poller.WaitD(events, 4, Soon()), 1u);
    EXPECT_EQ(TEpollPoller::ExtractData(events[0]), &tag);
    EXPECT_EQ(TEpollPoller::ExtractStatus(events[0]), 0);
    // The peer is still open, so the requested PollRdHup bit is not reported.
    EXPECT_EQ(TEpollPoller::ExtractFilter(events[0]), PollRead);

    // A registered descriptor can switch to write only; an idle socket is writable at once, so one
    // event comes even though the byte is still unread.
    poller.Set(&tag, pair.A, PollModify | PollWrite);
    ASSERT_EQ(poller.WaitD(events, 4, Soon()), 1u);
    EXPECT_EQ(TEpollPoller::ExtractFilter(events[0]), PollWrite);

    poller.Set(&tag, pair.A, 0);
    // After removal even the unread byte produces no event.
    EXPECT_EQ(poller.Wait(events, 4, 0), 0u);
    poller.Remove(pair.A);  // not registered any more: no error
}

TEST(EpollPoller, TimedWaitLastsItsTimeWhateverTheGapToTheWallClock) {
    for (const TClockGap& gap : ClockGaps()) {
        SCOPED_TRACE(gap.Name);
        TClockGapScope scope(gap);
        TPollerWait wait;
        ExpectWaitLastsItsTime(wait);
    }
}

TEST(EpollPoller, OneShotAndEdgeTriggered) {
    TEpollPoller poller;
    TPair pair;
    TEpollPoller::TEvent events[4];
    // The byte stays unread throughout, so the socket is readable in every step below.
    ASSERT_EQ(write(pair.B, "x", 1), 1);

    poller.Set(nullptr, pair.A, PollRead | PollOneShot);
    // One-shot reports the readiness once, then epoll disarms the descriptor although it stays
    // readable.
    EXPECT_EQ(poller.Wait(events, 4, 0), 1u);
    EXPECT_EQ(poller.Wait(events, 4, 0), 0u);

    // The modify re-arms the one-shot registration; edge-triggering reports the current readiness
    // once.
    poller.Set(nullptr, pair.A, PollModify | PollRead | PollEdge);
    EXPECT_EQ(poller.Wait(events, 4, 0), 1u);
    EXPECT_EQ(poller.Wait(events, 4, 0), 0u);  // no new data, no new edge
    // Edge and armed together change nothing, even for a bad descriptor.
    poller.Set(nullptr, -1, PollEdge | PollArmed | PollRead);
}

TEST(EpollPoller, RearmModifiesAddsAndFollowsAReusedNumber) {
    TEpollPoller poller;
    TEpollPoller::TEvent events[4];
    int first = 0;
    int second = 0;
    auto pair = std::make_unique<TPair>();
    const int fd = pair->A;

    // Not registered yet: the failed modify becomes an add.
    poller.Rearm(&first, fd, PollRead | PollOneShot);
    ASSERT_EQ(write(pair->B, "x", 1), 1);
    ASSERT_EQ(poller.WaitD(events, 4, Soon()), 1u);
    EXPECT_EQ(TEpollPoller::ExtractData(events[0]), &first);
    EXPECT_EQ(poller.Wait(events, 4, 0), 0u);  // one-shot: disarmed
    // Registered and disarmed: the modify arms it again.
    poller.Rearm(&first, fd, PollModify | PollRead | PollOneShot);
    EXPECT_EQ(poller.Wait(events, 4, 0), 1u);

    // The number closed and reused: the kernel forgot the old file, so the
    // new one is added.
    pair.reset();
    TPair reused;
    ASSERT_EQ(static_cast<int>(reused.A), fd);
    poller.Rearm(&second, fd, PollModify | PollRead | PollOneShot);
    // The new file has no data yet, so the fresh registration reports nothing until "y" is
    // written.
    EXPECT_EQ(poller.Wait(events, 4, 0), 0u);
    ASSERT_EQ(write(reused.B, "y", 1), 1);
    ASSERT_EQ(poller.WaitD(events, 4, Soon()), 1u);
    // The event carries the new data, showing the registration belongs to the reused number.
    EXPECT_EQ(TEpollPoller::ExtractData(events[0]), &second);

    // A bad descriptor fails as the add of Set does.
    try {
        poller.Rearm(nullptr, -1, PollModify | PollRead);
        ADD_FAILURE() << "no error";
    } catch (const TSystemError& e) {
        EXPECT_EQ(e.Status(), EBADF);
        EXPECT_TRUE(std::string(e.what()).ends_with("util/network/pollerimpl:260: epoll add failed (fd=-1, what=1)"))
            << e.what();
    }
}

TEST(EpollPoller, HangUpIsAnIoErrorOnEveryFilter) {
    TEpollPoller poller;
    TPair pair;
    poller.Set(nullptr, pair.A, PollRead);
    // Closing B and shutting A down both ways makes epoll report a hang-up on A, although only
    // PollRead was requested.
    pair.B.Close();
    shutdown(pair.A, SHUT_RDWR);
    TEpollPoller::TEvent events[1];
    ASSERT_EQ(poller.WaitD(events, 1, Soon()), 1u);
    EXPECT_EQ(TEpollPoller::ExtractStatus(events[0]), EIO);
    EXPECT_EQ(TEpollPoller::ExtractFilter(events[0]), PollRead | PollWrite | PollRdHup);
}

TEST(EpollPoller, ControlFailuresNameDescriptorAndMask) {
    TEpollPoller poller;
    TPair pair;
    const int fd = pair.A;
    const struct {
        int Fd;
        ui16 What;
        int Status;
        std::string Expected;
    } cases[] = {
        {fd, PollModify | PollRead, ENOENT,
         "util/network/pollerimpl:256: epoll modify failed (fd=" + std::to_string(fd) + ", what=17)"},
        {-1, PollRead, EBADF, "util/network/pollerimpl:260: epoll add failed (fd=-1, what=1)"},
    };
    for (const auto& c : cases) {
        try {
            poller.Set(nullptr, c.Fd, c.What);
            ADD_FAILURE() << c.Expected;
        } catch (const TSystemError& e) {
            EXPECT_EQ(e.Status(), c.Status);
            EXPECT_TRUE(std::string(e.what()).ends_with(c.Expected)) << e.what();
        }
    }
}

TEST(EpollPollerDeathTest, AFailingWaitIsFatal) {
    // Closing the epoll descriptor behind the poller's back makes epoll_wait fail with EBADF,
    // which must abort with the FailAndAbort text.
    EXPECT_DEATH(
        {
            TEpollPoller poller;
            TEpollPoller::TEvent event;
            close(poller.Descriptor());
            poller.Wait(&event, 1, 0);
        },
        "\\): epoll wait error: Bad file descriptor\n  util/network/pollerimpl:280\n"
        "  Wait\\(\\): requirement ret >= 0 failed\n");
}
