/*
 * Checks the contract in handle.h through TNotifyHandle and TSimpleHandle. Answers come from
 * NotifyData or NotifyErrorText and are collected with Wait. The assertions cover what Wait does
 * to its holder on success, time-out and repetition, the order of callback events, and that
 * statistics are settled once by an answer, a cancel or a drop. One test answers from a second
 * thread, and the last answers inside an at-exit function of a death-test child.
 */
#include "library/cpp/kiv/handle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "util/system/atexit.h"
#include "util/system/testing/deadlines.h"

using namespace NKiv;

namespace {
    // By default the handle has no callback and no statistics. The result is an intrusive pointer,
    // so a call whose result is not stored destroys the handle at the end of its statement; tests
    // use this to reach OnHandleDestroyed and the settling of statistics on drop.
    TIntrusivePtr<TNotifyHandle> NewHandle(IAnswerCallback* callback = nullptr,
                                           const TServiceStatRef& stat = TServiceStatRef()) {
        return new TNotifyHandle(TMessage("test://h/svc", "request"), callback, stat);
    }

    // Answers the way a non-HTTP transport does, with an empty first line and the shared empty
    // headers.
    void Answer(TNotifyHandle& handle, const char* data) {
        handle.NotifyData(data, TString(), EmptyHeadersInstance());
    }

    // Records the order in which a handle calls its callback.
    class TRecordingCallback: public IAnswerCallback {
    public:
        // By the header's order the answer is stored before the handle is signalled, so a correct
        // handle records false here.
        void OnAnswer(THandle* handle) override {
            Events += 'a';
            SignalledAtAnswer = handle->IsAnswered();
        }
        void OnWaitDone() override { Events += 'w'; }
        void OnHandleDestroyed(THandle*) override { Events += 'd'; }

        // One letter per call: a for OnAnswer, w for OnWaitDone, d for OnHandleDestroyed.
        TString Events;
        // Starts true, so the expectation on it also fails when OnAnswer is never called.
        bool SignalledAtAnswer = true;
    };
}  // namespace

TEST(Handle, WaitOnAnAnsweredHandleReturnsTheAnswerAtOnce) {
    auto handle = NewHandle();
    Answer(*handle, "reply");
    TResponseRef answer;
    // A deadline already past: an answered handle must not need to sleep.
    ASSERT_TRUE(handle->Wait(answer, 0));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Data, "reply");
    EXPECT_EQ(answer->Request.Addr, "test://h/svc");
    EXPECT_EQ(answer->Request.Data, "request");
    EXPECT_TRUE(answer->FirstLine.empty());
    EXPECT_TRUE(answer->Headers.Empty());
    EXPECT_FALSE(answer->Error);
    EXPECT_LT(answer->Duration, 10000000u);
}

TEST(Handle, TimeOutLeavesTheHolderAsItWas) {
    auto handle = NewHandle();
    TResponse* previous = new TResponse();
    TResponseRef answer(previous);
    // One deadline is already past and one is 2000 microseconds ahead. The first Wait returns
    // without sleeping and the second sleeps until the deadline passes; neither may touch the
    // holder.
    for (const ui64 deadline : {ui64(0), NowMicroseconds() + 2000}) {
        EXPECT_FALSE(handle->Wait(answer, deadline));
        EXPECT_EQ(answer.get(), previous);
    }
    // The queue left registered by the timed-out waits still gets the answer.
    Answer(*handle, "late");
    // This success moves the answer in and destroys the TResponse that previous points to.
    ASSERT_TRUE(handle->Wait(answer, Bound()));
    EXPECT_EQ(answer->Data, "late");
}

TEST(Handle, SecondWaitEmptiesTheHolder) {
    auto handle = NewHandle();
    Answer(*handle, "once");
    TResponseRef answer;
    ASSERT_TRUE(handle->Wait(answer, Bound()));
    ASSERT_TRUE(answer);
    // The handle stays signalled, so Wait returns true at once. The first Wait already exchanged
    // the stored answer out, so nothing is moved in.
    ASSERT_TRUE(handle->Wait(answer, Bound()));
    EXPECT_FALSE(answer);
}

TEST(Handle, ErrorAnswersCarryTheirRecord) {
    auto handle = NewHandle();
    handle->NotifyErrorText("udp timeout");
    TResponseRef answer;
    ASSERT_TRUE(handle->Wait(answer, Bound()));
    ASSERT_TRUE(answer->Error);
    EXPECT_EQ(answer->Error->Type, TResponseError::Failed);
    EXPECT_EQ(answer->Error->Code, 0);
    EXPECT_EQ(answer->Error->Text, "udp timeout");
    EXPECT_EQ(answer->Error->SystemCode, 0);
    EXPECT_TRUE(answer->Data.empty());
}

TEST(Handle, AnswersKeepTheHeadersAndFirstLine) {
    auto handle = NewHandle();
    THttpHeaderList headers;
    headers.AddHeader(THttpHeaderField("A", "1"));
    headers.AddHeader(THttpHeaderField("A", "2"));
    handle->NotifyData("body", "HTTP/1.1 200 OK", headers);
    TResponseRef answer;
    ASSERT_TRUE(handle->Wait(answer, Bound()));
    EXPECT_EQ(answer->FirstLine, "HTTP/1.1 200 OK");
    ASSERT_EQ(answer->Headers.Count(), 2u);
    EXPECT_EQ(answer->Headers.begin()[1].Value(), "2");
}

TEST(Handle, WakesAWaiterAnsweredFromAnotherThread) {
    // The transport runs through the handles while the caller waits on them in
    // turn, so answers land before, during and after a waiter's registration.
    std::vector<TIntrusivePtr<TNotifyHandle>> handles;
    // Many handles raise the chance that the waiter registers just as the transport thread
    // answers; the streamed i names the failing handle.
    for (int i = 0; i < 3000; ++i) {
        handles.push_back(NewHandle());
    }
    std::thread transport([&handles] {
        for (auto& handle : handles) {
            Answer(*handle, "x");
        }
    });
    for (size_t i = 0; i < handles.size(); ++i) {
        TResponseRef answer;
        ASSERT_TRUE(handles[i]->Wait(answer, Bound())) << i;
        ASSERT_TRUE(answer) << i;
    }
    transport.join();
}

TEST(Handle, CallbackSeesTheAnswerBeforeTheSignalAndOnceTheWaitEnds) {
    TRecordingCallback callback;
    {
        auto handle = NewHandle(&callback);
        Answer(*handle, "x");
        TResponseRef answer;
        ASSERT_TRUE(handle->Wait(answer, Bound()));
        // The first Wait recorded w and made the handle forget the callback, so this Wait and the
        // destruction at the block's end add nothing.
        ASSERT_TRUE(handle->Wait(answer, Bound()));
    }
    EXPECT_EQ(callback.Events, "aw");
    EXPECT_FALSE(callback.SignalledAtAnswer);

    TRecordingCallback dropped;
    // The handle was never answered or waited on, so it still knows the callback when the
    // temporary dies, and only d is recorded.
    NewHandle(&dropped);
    EXPECT_EQ(dropped.Events, "d");
}

TEST(Handle, StatisticsAreSettledOnce) {
    SetFailureThreshold(0);
    TServiceStatRef stat(new TServiceStat());

    // Dropped unanswered: one failure.
    NewHandle(nullptr, stat);
    EXPECT_EQ(stat->InFlight(), 0u);
    EXPECT_EQ(stat->ConsecutiveFailures(), 1u);

    // Cancelled, then dropped: a cancel and no failure.
    {
        auto handle = NewHandle(nullptr, stat);
        EXPECT_EQ(stat->InFlight(), 1u);
        handle->Cancel();
        // TStatGuard::Settle lets only its first caller through, so neither this cancel nor the
        // later drop counts anything.
        handle->Cancel();
        EXPECT_EQ(stat->InFlight(), 0u);
    }
    EXPECT_EQ(stat->ConsecutiveFailures(), 1u);

    // A success clears the failures; a second answer replaces the first
    // without counting again.
    {
        auto handle = NewHandle(nullptr, stat);
        Answer(*handle, "first");
        // The first answer settled the guard as a success. This one counts nothing but replaces
        // the stored answer, which is why the Wait below sees the error.
        handle->NotifyErrorText("second");
        EXPECT_EQ(stat->InFlight(), 0u);
        EXPECT_EQ(stat->ConsecutiveFailures(), 0u);
        TResponseRef answer;
        ASSERT_TRUE(handle->Wait(answer, Bound()));
        ASSERT_TRUE(answer->Error);
        EXPECT_EQ(answer->Error->Text, "second");
    }
    EXPECT_EQ(stat->ConsecutiveFailures(), 0u);

    // An error answer is a failure.
    NewHandle(nullptr, stat)->NotifyErrorText("down");
    EXPECT_EQ(stat->ConsecutiveFailures(), 1u);
    EXPECT_EQ(stat->InFlight(), 0u);
}

TEST(Handle, DroppingTheCallersReferenceDoesNotCancel) {
    TServiceStatRef stat(new TServiceStat());
    TIntrusivePtr<TNotifyHandle> transportSide;
    {
        auto callerSide = NewHandle(nullptr, stat);
        // The transport's reference keeps the handle alive, so the request stays in flight and its
        // answer counts as a success.
        transportSide = callerSide;
    }
    EXPECT_EQ(stat->InFlight(), 1u);
    Answer(*transportSide, "x");
    EXPECT_EQ(stat->ConsecutiveFailures(), 0u);
    EXPECT_EQ(stat->InFlight(), 0u);
}

TEST(Handle, SimpleHandleCancelMarksWithoutAnswering) {
    TServiceStatRef stat(new TServiceStat());
    TIntrusivePtr<TSimpleHandle> handle(new TSimpleHandle(TMessage("x://h", ""), nullptr, stat));
    EXPECT_FALSE(handle->MessageSentCompletely());
    handle->SetSent();
    EXPECT_TRUE(handle->MessageSentCompletely());
    handle->Cancel();
    EXPECT_TRUE(handle->Canceled());
    EXPECT_FALSE(handle->IsAnswered());
    EXPECT_EQ(stat->InFlight(), 0u);
    // Cancel already settled the statistics, so destroying the unanswered handle adds no failure.
    handle.Reset();
    EXPECT_EQ(stat->ConsecutiveFailures(), 0u);
}

TEST(Handle, DeadlineAfterSaturates) {
    EXPECT_EQ(DeadlineAfter(NoDeadline), NoDeadline);
    // Adding the current time to a value near the maximum must saturate to NoDeadline rather than
    // wrap.
    EXPECT_EQ(DeadlineAfter(NoDeadline - 5), NoDeadline);
    const ui64 before = NowMicroseconds();
    const ui64 deadline = DeadlineAfter(3000000);
    EXPECT_GE(deadline, before + 3000000);
    EXPECT_LE(deadline, NowMicroseconds() + 3000000);
}

TEST(Handle, EmptyHeadersAndConstantTextsAreShared) {
    EXPECT_EQ(&EmptyHeadersInstance(), &EmptyHeadersInstance());
    EXPECT_TRUE(EmptyHeadersInstance().Empty());
    EXPECT_EQ(ServiceFailedText(), "service status: failed");
    EXPECT_EQ(CanceledText(), "canceled");
    EXPECT_EQ(EmptyReplyText(), "empty reply");
    const TString copy = CanceledText();
    // The copy shares its characters with the constant, so the text is not rebuilt for each call.
    EXPECT_EQ(copy.data(), CanceledText().data());
}

TEST(HandleDeathTest, LateAnswerDuringExitReadsLiveTexts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Priority 0 and registered first: runs after every other destroyer.
            RegisterAtExit(
                [](void*) {
                    // Runs while the process is being torn down. The printed line must match the
                    // expected output, which shows the constant text and the empty headers are
                    // still readable then.
                    auto handle = NewHandle();
                    handle->NotifyData(CanceledText(), TString(), EmptyHeadersInstance());
                    TResponseRef answer;
                    const bool answered = handle->Wait(answer, 0) && answer && answer->Headers.Empty();
                    fprintf(stderr, "late answer %s: %s\n", answered ? "read" : "lost", answer->Data.c_str());
                },
                nullptr, 0);
            exit(0);
        },
        testing::ExitedWithCode(0), "late answer read: canceled");
}
