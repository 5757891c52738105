/*
 * Checks the system factory's thread objects with TFlagBody. Its DoExecute may wait on a gate or
 * sleep, records whether an earlier body had finished, then sets Done and signals Finished.
 */
#include "util/thread/factory.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "util/system/event.h"
#include "util/system/testing/deadlines.h"

namespace {
    struct TFlagBody: IThreadFactory::IThreadAble {
        void DoExecute() override {
            if (Before) {
                // Read at the start, so it tells whether the earlier body ended before this one
                // began.
                SawBeforeDone = Before->Done.load();
            }
            if (Gate) {
                // Waits until the gate is signalled or the Bound deadline passes.
                Gate->WaitUntil(Bound());
            } else if (SleepFirst) {
                // The 50 ms sleep keeps the first body running if the second Run did not wait for
                // it.
                usleep(50000);
            }
            Done = true;
            Finished.Signal();
        }

        TFlagBody* Before = nullptr;
        TEvent* Gate = nullptr;
        bool SleepFirst = false;
        std::atomic<bool> SawBeforeDone{false};
        std::atomic<bool> Done{false};
        TEvent Finished{TEvent::ResetManual};
    };
}  // namespace

TEST(SystemThreadFactoryTest, RunsBodiesAndJoinsTheFirstBeforeTheSecondStarts) {
    IThreadFactory* factory = SystemThreadFactoryInstance();
    EXPECT_EQ(factory, SystemThreadFactoryInstance());
    THolder<IThreadFactory::IThread> thread(factory->Create());
    TFlagBody first;
    first.SleepFirst = true;
    TFlagBody second;
    second.Before = &first;
    thread->Run(&first);
    thread->Run(&second);
    thread->Join();
    EXPECT_TRUE(first.Done);
    EXPECT_TRUE(second.Done);
    // The second body saw the first one done, so the first was joined before the second started.
    EXPECT_TRUE(second.SawBeforeDone);
    thread->Join();  // nothing held any more
}

TEST(SystemThreadFactoryTest, DestroyingWithoutJoinLeavesTheThreadRunning) {
    TEvent gate(TEvent::ResetManual);
    TFlagBody body;
    body.Gate = &gate;
    {
        THolder<IThreadFactory::IThread> thread(SystemThreadFactoryInstance()->Create());
        thread->Run(&body);
    }
    // The gate is still closed, so the detached thread has not finished.
    EXPECT_FALSE(body.Done);
    gate.Signal();
    EXPECT_TRUE(body.Finished.WaitUntil(Bound()));
    EXPECT_TRUE(body.Done);
}
