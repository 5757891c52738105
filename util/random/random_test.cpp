/*
 * Tests the per-thread generators: threads started at once must draw different sequences, and a
 * forked child must re-seed while the parent's sequence goes on unchanged.
 */
#include "util/random/random.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

TEST(NextRandomTest, ThreadsStartedTogetherDrawDifferentNumbers) {
    constexpr size_t Threads = 8;
    std::vector<std::vector<ui64>> drawn(Threads);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < Threads; ++i) {
        threads.emplace_back([&drawn, i] {
            for (int j = 0; j < 4; ++j) {
                drawn[i].push_back(NextRandom64());
                drawn[i].push_back(NextRandom32());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Each thread's eight draws form one vector; the set holds all 8 only when no two threads drew
    // the same sequence.
    std::set<std::vector<ui64>> distinct(drawn.begin(), drawn.end());
    EXPECT_EQ(distinct.size(), Threads);
}

TEST(NextRandomTest, ChildOfForkDoesNotRepeatTheParent) {
    NextRandom64();  // the parent's generators exist before the fork
    NextRandom32();
    // Copies of the parent's generators before the fork; stepping them afterwards yields what the
    // parent must draw next if the fork handler left the parent alone.
    TRndGen<ui64> before64 = *NPrivate::ThreadGen64;
    TRndGen<ui32> before32 = *NPrivate::ThreadGen32;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // Both values travel as ui64, so the 32-bit draw is widened and the pipe carries a fixed
        // 16 bytes.
        const ui64 values[2] = {NextRandom64(), NextRandom32()};
        const bool written = write(pipeFds[1], values, sizeof(values)) == sizeof(values);
        _exit(written ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    const ui64 parent[2] = {NextRandom64(), NextRandom32()};
    ui64 child[2] = {};
    EXPECT_EQ(read(pipeFds[0], child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
    int status = 0;
    waitpid(pid, &status, 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child re-seeded; the parent goes on with its own sequence.
    EXPECT_EQ(parent[0], before64.GenRand());
    EXPECT_EQ(parent[1], before32.GenRand());
    EXPECT_NE(child[0], parent[0]);
    EXPECT_NE(child[1], parent[1]);
}
