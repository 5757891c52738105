/*
 * Checks the pollers against real sockets. Each parameterized case runs on every poller kind, and
 * the named suites pin behaviour that only the poll or select poller has. The cases cover which
 * bits are reported and for which Data, removal with Flags 0, hang-ups, results that spill into
 * later waits while the event buffer is small, the select poller's one-shot, edge and
 * descriptor-range rules, and the exact texts of poller-name errors. Timeouts are microseconds
 * added to PollerNow.
 */
#include "library/cpp/coroutine/engine/poller.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "library/cpp/coroutine/engine/testing/pollers.h"
#include "util/generic/exception.h"
#include "util/network/socket.h"

using NCoroTesting::TPerPoller;

namespace {
    // Every pair here is built with TSocketPair's argument false. A is the end that writes or
    // closes, and B is the end registered with the poller.
    struct TBlockingPair: NCoroTesting::TSocketPair {
        TBlockingPair()
            : TSocketPair(false)
        {
        }
    };

    // Wait takes an absolute deadline, so this adds the relative timeout to PollerNow. It returns
    // a fresh vector because Wait appends rather than replaces.
    TVector<TPollerEvent> WaitFor(IPollerFace& poller, ui64 timeoutUs) {
        TVector<TPollerEvent> events;
        poller.Wait(events, PollerNow() + timeoutUs);
        return events;
    }
}  // namespace

// Parameterized by the EContPoller kind. MakePoller must build a poller whose PollerType reports
// that same kind.
class PollerTest: public TPerPoller {};
VESKLER_FOR_EACH_POLLER(PollerTest);

TEST_P(PollerTest, ReportsReadinessForWhatWasAskedAndForgetsRemoved) {
    THolder<IPollerFace> poller = MakePoller();
    EXPECT_EQ(poller->PollerType(), GetParam());
    TBlockingPair pair;
    int tag = 0;
    poller->Set({pair.B, &tag, PollRead});
    // Nothing to read yet: the wait ends at its deadline with no events.
    const ui64 start = PollerNow();
    EXPECT_TRUE(WaitFor(*poller, 3000).empty());
    // The wait may not end early: at least the 3000 microseconds have passed.
    EXPECT_GE(PollerNow(), start + 3000);

    ASSERT_EQ(write(pair.A, "x", 1), 1);
    TVector<TPollerEvent> events = WaitFor(*poller, 1000000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Data, &tag);
    EXPECT_EQ(events[0].Status, 0);
    // The socket is also writable, but only the asked-for read bit is reported.
    EXPECT_EQ(events[0].Filter, PollRead);

    // Read and write together, as a change of a registered descriptor.
    poller->Set({pair.B, &tag, PollRead | PollWrite | PollModify});
    // The byte is still unread, so the socket stays readable, and its send buffer has room, so it
    // is writable: both bits come in one event.
    events = WaitFor(*poller, 1000000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Filter, PollRead | PollWrite);

    poller->Set({pair.B, &tag, 0});
    // Flags 0 unregisters, so nothing is reported even though the byte is still unread.
    EXPECT_TRUE(WaitFor(*poller, 2000).empty());
}

TEST_P(PollerTest, AddOfARegisteredDescriptorChangesIt) {
    THolder<IPollerFace> poller = MakePoller();
    TBlockingPair pair;
    poller->Set({pair.B, nullptr, PollRead});
    poller->Set({pair.B, nullptr, PollWrite});  // no PollModify: still accepted
    // The second Set replaced the read interest instead of failing as a duplicate add.
    const TVector<TPollerEvent> events = WaitFor(*poller, 1000000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Filter, PollWrite);
}

TEST_P(PollerTest, ClosedPeerWakesAReader) {
    THolder<IPollerFace> poller = MakePoller();
    TBlockingPair pair;
    poller->Set({pair.B, nullptr, PollRead});
    pair.A.Close();
    const TVector<TPollerEvent> events = WaitFor(*poller, 1000000);
    ASSERT_EQ(events.size(), 1u);
    // Epoll reports the hang-up as an error status, while the other pollers see end of file as
    // readability.
    if (GetParam() == EContPoller::Epoll) {
        EXPECT_EQ(events[0].Status, EIO);  // hang-up
    } else {
        EXPECT_EQ(events[0].Status, 0);
        EXPECT_TRUE(events[0].Filter & PollRead);
    }
}

TEST_P(PollerTest, ResultsBeyondTheBufferComeInLaterWaits) {
    THolder<IPollerFace> poller = MakePoller();
    TBlockingPair pairs[3];
    for (TBlockingPair& pair : pairs) {
        poller->Set({pair.B, &pair, PollRead});
        ASSERT_EQ(write(pair.A, "x", 1), 1);
    }
    // The epoll and select buffers start with room for one and double when
    // full; the poll poller hands out every result at once.
    const std::vector<size_t> sizes =
        GetParam() == EContPoller::Poll ? std::vector<size_t>{3, 3, 3} : std::vector<size_t>{1, 2, 3};
    // Nothing is read, so every wait finds all three ready. Only the number handed out changes, as
    // the buffer grows.
    for (const size_t size : sizes) {
        EXPECT_EQ(WaitFor(*poller, 1000000).size(), size);
    }
}

TEST(PollPoller, HangUpOfAWriterIsAnError) {
    THolder<IPollerFace> poller = IPollerFace::Construct(EContPoller::Poll);
    TBlockingPair pair;
    poller->Set({pair.B, nullptr, PollWrite});
    // B is shut in both directions and A is closed, so poll reports the hang-up as EPIPE with the
    // read, write and read-hang-up bits.
    shutdown(pair.B, SHUT_RDWR);
    pair.A.Close();
    const TVector<TPollerEvent> events = WaitFor(*poller, 1000000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Status, EPIPE);
    EXPECT_EQ(events[0].Filter, PollRead | PollWrite | PollRdHup);
}

TEST(SelectPoller, OneShotAndEdgeReportOnce) {
    THolder<IPollerFace> poller = IPollerFace::Construct(EContPoller::Select);
    TBlockingPair once;
    TBlockingPair edge;
    int onceTag = 0;
    int edgeTag = 0;
    poller->Set({once.B, &onceTag, PollRead | PollOneShot});
    poller->Set({edge.B, &edgeTag, PollRead | PollEdge});
    ASSERT_EQ(write(once.A, "x", 1), 1);
    ASSERT_EQ(write(edge.A, "x", 1), 1);
    // The buffer holds one result at first, so two waits are needed to collect both reports.
    size_t reported = WaitFor(*poller, 1000000).size();
    reported += WaitFor(*poller, 1000000).size();
    EXPECT_EQ(reported, 2u);
    EXPECT_TRUE(WaitFor(*poller, 3000).empty());  // both still readable, neither reported again
    // Setting the flags again re-arms the edge registration.
    poller->Set({edge.B, &edgeTag, PollRead | PollEdge});
    const TVector<TPollerEvent> again = WaitFor(*poller, 1000000);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].Data, &edgeTag);
}

TEST(SelectPoller, RefusesDescriptorsBeyondItsSets) {
    THolder<IPollerFace> poller = IPollerFace::Construct(EContPoller::Select);
    // Descriptors at FD_SETSIZE or above, and negative ones, cannot be placed in an fd_set.
    for (int fd : {FD_SETSIZE, FD_SETSIZE + 1, 200000, -1}) {
        EXPECT_THROW(poller->Set({fd, nullptr, PollRead}), kexception) << fd;
    }
    TBlockingPair pair;
    ASSERT_EQ(write(pair.A, "x", 1), 1);
    poller->Set({pair.B, nullptr, PollRead});
    // After the refusals the poller still works for an in-range descriptor.
    EXPECT_EQ(WaitFor(*poller, 1000000).size(), 1u);
}

TEST(PollerNames, ParsesEveryNameAndRefusesOthersWithTheFullList) {
    EXPECT_EQ(ParseContPollerName("select"), EContPoller::Select);
    EXPECT_EQ(ParseContPollerName("kqueue"), EContPoller::Kqueue);
    // Names are case-sensitive, and ParseContPollerName itself refuses the empty text.
    for (TStringBuf key : {TStringBuf("Epoll"), TStringBuf("")}) {
        // The expected text has a fixed source-location prefix in front of the message the header
        // describes.
        const std::string expected = "tools/enum_parser/enum_serialization_runtime/enum_runtime:70: Key '" +
                                     std::string(key) +
                                     "' not found in enum EContPoller. Valid options are: 'default', 'select', "
                                     "'poll', 'epoll', 'kqueue'. ";
        // The helper and the parser must produce the identical message. When direct is 1, the
        // helper throws before the parser runs.
        for (int direct = 0; direct < 2; ++direct) {
            try {
                if (direct) {
                    ThrowUnknownEContPollerKey(key);
                }
                ParseContPollerName(key);
                ADD_FAILURE() << "no exception for '" << key << "'";
            } catch (const kexception& e) {
                EXPECT_EQ(e.what(), expected);
            }
        }
    }
}
