/*
 * Tests the process-wide job queue reached through NKiv::JobQueue(). Jobs are scheduled from test
 * threads, and the tests wait on each job's TEvent. They check which threads and coroutines run
 * the jobs, that each job runs exactly once, that jobs of one thread start in order while
 * interleaving, how a thrown exception is reported, and that exit cancels a suspended job.
 */
#include "library/cpp/kiv/job_queue.h"

#include <errno.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "library/cpp/coroutine/engine/impl.h"
#include "util/generic/exception.h"
#include "util/system/event.h"
#include "util/system/testing/deadlines.h"

namespace {
    // The debug stream reads DBGOUT once, on first use: turn it on before that.
    [[maybe_unused]] const int DebugOn = setenv("DBGOUT", "1", 1);

    // A job made of a function; it signals `Done` when the function returns.
    class TFuncJob: public NKiv::IJob {
    public:
        explicit TFuncJob(std::function<void(TCont*)> body) : Body_(std::move(body)) {}

        // The guard signals Done from its destructor, so Done is set even when the body throws.
        void Run(TCont* cont) override {
            struct TSignal {
                TEvent& Done;
                ~TSignal() { Done.Signal(); }
            } signal{Done};
            Body_(cont);
        }

        // Manual reset: after the signal, every later wait returns at once.
        TEvent Done{TEvent::ResetManual};

    private:
        std::function<void(TCont*)> Body_;
    };
}  // namespace

// Eight jobs from eight threads must land on one or two workers, and never on the test thread.
TEST(JobQueue, RunsJobsOnCoroutinesOfTwoWorkers) {
    std::mutex lock;
    std::set<std::thread::id> workers;
    std::vector<std::unique_ptr<TFuncJob>> jobs;
    std::vector<std::thread> schedulers;
    for (int t = 0; t < 8; ++t) {
        jobs.push_back(std::make_unique<TFuncJob>([&](TCont* cont) {
            EXPECT_STREQ(cont->Name(), "job");
            // The job runs as its executor's current coroutine, named "job".
            EXPECT_EQ(cont->Executor()->Running(), cont);
            std::lock_guard<std::mutex> guard(lock);
            workers.insert(std::this_thread::get_id());
        }));
    }
    for (auto& job : jobs) {
        schedulers.emplace_back([&job] { NKiv::JobQueue()->ScheduleJob(job.get()); });
    }
    for (auto& thread : schedulers) {
        thread.join();
    }
    for (auto& job : jobs) {
        ASSERT_TRUE(job->Done.WaitUntil(Bound()));
    }
    EXPECT_GE(workers.size(), 1u);
    EXPECT_LE(workers.size(), 2u);
    EXPECT_EQ(workers.count(std::this_thread::get_id()), 0u);
}

TEST(JobQueue, ThousandsOfJobsFromEightThreadsRunOnce) {
    constexpr int threads = 8;
    constexpr int perThread = 1000;

    class TCountJob: public NKiv::IJob {
    public:
        void Run(TCont*) override {
            ++*Runs;
            if (--*Left == 0) {
                AllDone->Signal();
            }
        }
        std::atomic<int>* Runs;
        std::atomic<int>* Left;
        TEvent* AllDone;
    };
    // What the jobs touch; left alive when they are not all done in time, as
    // the queued ones still use it.
    struct TShared {
        // One run counter per job, so a job run twice or never shows up by its index.
        std::vector<std::atomic<int>> Runs = std::vector<std::atomic<int>>(threads * perThread);
        std::atomic<int> Left{threads * perThread};
        TEvent AllDone{TEvent::ResetManual};
        std::vector<TCountJob> Jobs = std::vector<TCountJob>(threads * perThread);
    };
    auto shared = std::make_unique<TShared>();
    std::vector<std::thread> schedulers;
    for (int t = 0; t < threads; ++t) {
        schedulers.emplace_back([&, t] {
            for (int i = t * perThread; i < (t + 1) * perThread; ++i) {
                TCountJob& job = shared->Jobs[i];
                job.Runs = &shared->Runs[i];
                job.Left = &shared->Left;
                job.AllDone = &shared->AllDone;
                NKiv::JobQueue()->ScheduleJob(&job);
            }
        });
    }
    for (auto& thread : schedulers) {
        thread.join();
    }
    // If the wait runs out, the shared state is leaked on purpose: jobs still in the queue would
    // otherwise write to freed memory.
    if (!shared->AllDone.WaitUntil(Bound())) {
        (void)shared.release();
        FAIL() << "jobs left after the wait";
    }
    for (size_t i = 0; i < shared->Runs.size(); ++i) {
        ASSERT_EQ(shared->Runs[i].load(), 1) << i;
    }
}

// Every job is scheduled from the test thread, so all of them go to one worker in order. Job 0
// sleeps for 50 ms, so the other 19 start and finish on the same worker while it waits, and job 0
// finishes last.
TEST(JobQueue, JobsOfOneThreadStartInOrderAndInterleave) {
    std::mutex lock;
    std::vector<int> started;
    std::vector<int> finished;
    std::vector<std::unique_ptr<TFuncJob>> jobs;
    for (int i = 0; i < 20; ++i) {
        jobs.push_back(std::make_unique<TFuncJob>([&, i](TCont* cont) {
            {
                std::lock_guard<std::mutex> guard(lock);
                started.push_back(i);
            }
            // The first job sleeps: the later ones run meanwhile on the same worker.
            if (i == 0) {
                // A sleep that reaches its deadline returns ETIMEDOUT.
                EXPECT_EQ(cont->SleepUntil(NowMicroseconds() + 50000), ETIMEDOUT);
            }
            std::lock_guard<std::mutex> guard(lock);
            finished.push_back(i);
        }));
    }
    for (auto& job : jobs) {
        NKiv::JobQueue()->ScheduleJob(job.get());
    }
    for (auto& job : jobs) {
        ASSERT_TRUE(job->Done.WaitUntil(Bound()));
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(started[i], i);
    }
    EXPECT_EQ(finished.back(), 0);
}

TEST(JobQueue, ThrowingJobIsReportedAndLaterJobsRun) {
    TFuncJob throwing([](TCont*) { throw kexception() << "job broke"; });
    TFuncJob after([](TCont*) {});
    testing::internal::CaptureStderr();
    NKiv::JobQueue()->ScheduleJob(&throwing);
    NKiv::JobQueue()->ScheduleJob(&after);
    const bool ran = throwing.Done.WaitUntil(Bound()) && after.Done.WaitUntil(Bound());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ran);
    // The report is "run " followed by the exception text, which here is "(kexception) job broke".
    EXPECT_NE(err.find("run (kexception) job broke\n"), std::string::npos) << err;
}

// RunJob forwards to Run on the calling thread with the pointer unchanged. The marker is only
// compared, never dereferenced.
TEST(JobQueue, RunJobIsRunUnderItsOtherName) {
    TCont* seen = nullptr;
    TFuncJob job([&seen](TCont* cont) { seen = cont; });
    TCont* const marker = reinterpret_cast<TCont*>(&job);
    job.RunJob(marker);
    EXPECT_TRUE(job.Done.WaitUntil(0));
    EXPECT_EQ(seen, marker);
}

TEST(JobQueueDeathTest, ExitCancelsSuspendedJobs) {
    // The threadsafe style runs the death test in a freshly started process, as the queue's worker
    // threads already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Left alive on purpose: the workers stop in the at-exit run,
            // after function-local statics may already be gone.
            static TEvent* started = new TEvent(TEvent::ResetManual);
            static TFuncJob* sleeper = new TFuncJob([](TCont* cont) {
                started->Signal();
                // The at-exit stop cancels every coroutine on the worker, which wakes the sleeper.
                // Its status is printed for the death test to match.
                const int status = cont->SleepUntil(TContExecutor::NoDeadline);
                fprintf(stderr, "sleeper woke with %d\n", status);
            });
            NKiv::JobQueue()->ScheduleJob(sleeper);
            started->WaitUntil(Bound());
            exit(0);
        },
        testing::ExitedWithCode(0), "sleeper woke with 125");
}
