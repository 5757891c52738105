/*
 * Tests the at-exit registry with death tests: each body runs in a child process, and its standard
 * error is matched against the expected output. The cases are ordering by priority and then by
 * latest registration, and destroyers that throw or register more entries during the run. They
 * also cover a registration after an explicit RunAll, and threads that register while the main
 * thread runs the registry again and again.
 */
#include "util/system/atexit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {
    // Prints the text passed as the context, so the output records the order of the runs.
    void Say(void* text) {
        fprintf(stderr, "%s\n", static_cast<const char*>(text));
    }

    void Throw(void*) {
        fprintf(stderr, "throwing\n");
        // RunAll swallows this, so the entries after it still run.
        throw std::runtime_error("ignored");
    }

    // Registers one entry above all others and one in the middle while running.
    void RegisterMore(void*) {
        // When this runs, the entries left have priorities 8, 7 and 5: 9 goes above them all and
        // runs next, while 6 lands between 7 and 5.
        fprintf(stderr, "first\n");
        RegisterAtExit(&Say, const_cast<char*>("registered-high"), 9);
        RegisterAtExit(&Say, const_cast<char*>("registered-6"), 6);
    }
}  // namespace

TEST(AtExitDeathTest, RunsByPriorityThenLatestFirst) {
    // seven has the highest priority, and second5 was registered after first5, so it runs before
    // it.
    EXPECT_EXIT(
        {
            RegisterAtExit(&Say, const_cast<char*>("first5"), 5);
            RegisterAtExit(&Say, const_cast<char*>("second5"), 5);
            RegisterAtExit(&Say, const_cast<char*>("seven"), 7);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^seven\nsecond5\nfirst5\n$");
}

TEST(AtExitDeathTest, ThrowingEntriesAndEntriesAddedWhileRunning) {
    // The order is 10, which adds 9 and 6, then 9, 8 (which throws), 7, 6 and 5.
    EXPECT_EXIT(
        {
            RegisterAtExit(&Say, const_cast<char*>("first5"), 5);
            RegisterAtExit(&Say, const_cast<char*>("seven"), 7);
            RegisterAtExit(&Throw, nullptr, 8);
            RegisterAtExit(&RegisterMore, nullptr, 10);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^first\nregistered-high\nthrowing\nseven\nregistered-6\nfirst5\n$");
}

TEST(AtExitDeathTest, RegistrationAfterARunBuildsANewRegistry) {
    // "two" is registered after the explicit run emptied the registry, so it is put back on the
    // at-exit list and runs at exit.
    EXPECT_EXIT(
        {
            RegisterAtExit(&Say, const_cast<char*>("one"), 1);
            TAtExitRegistry::RunAll();
            RegisterAtExit(&Say, const_cast<char*>("two"), 1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^one\ntwo\n$");
}

namespace {
    std::atomic<ui64> Ran{0};

    void CountRun(void*) {
        Ran.fetch_add(1, std::memory_order_relaxed);
    }
}  // namespace

// Threads that register while the registry runs and empties itself, again
// and again: every entry runs exactly once, and nothing writes into a
// registry that a run has emptied.
TEST(AtExitDeathTest, RegistrationsRaceWithRuns) {
    // The body starts threads, so the child is started by re-running the test program rather than
    // by a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr ui64 PerThread = 20000;
            std::atomic<int> running{3};
            std::vector<std::thread> threads;
            for (int t = 0; t < 3; ++t) {
                threads.emplace_back([&running] {
                    for (ui64 i = 0; i < PerThread; ++i) {
                        // Priorities cycle through 0, 1 and 2, so entries of equal and different
                        // priority mix in the heap.
                        RegisterAtExit(&CountRun, nullptr, i % 3);
                    }
                    running.fetch_sub(1);
                });
            }
            while (running.load() > 0) {
                // Each pass runs whatever has been registered so far, while the other threads keep
                // adding entries.
                TAtExitRegistry::RunAll();
            }
            for (std::thread& thread : threads) {
                // After the joins, one more run picks up the entries registered since the last
                // pass; 3 × 20000 = 60000 runs must be counted.
                thread.join();
            }
            TAtExitRegistry::RunAll();
            fprintf(stderr, "ran %llu\n", static_cast<unsigned long long>(Ran.load()));
            std::exit(Ran.load() == 3 * PerThread ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^ran 60000\n$");
}
