/*
 * Tests the entropy streams and the cgroup readers. It checks the byte layout of TMersenneInput
 * and TSeedStream against reference generators, and that pool reads and seed sources differ. It
 * also covers a fork while the pool's lock is held, cgroup files laid out in temporary
 * directories, and seeding a thread after the at-exit handlers have run. The fork and exit tests
 * run their hazardous part in a child process, so a hang or crash is observed rather than
 * suffered.
 */
#include "util/random/entropy.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "util/random/random.h"
#include "util/system/atexit.h"
#include "util/system/testing/temp_dir.h"

TEST(TMersenneInputTest, BytesAreOutputsInLittleEndianOrder) {
    TMersenneInput in;
    // Both generators are default-constructed, so `reference` replays exactly the outputs `in`
    // produces.
    TRndGen<ui64> reference;
    char buf[12];
    ASSERT_EQ(in.Read(buf, sizeof(buf)), sizeof(buf));
    const ui64 first = reference.GenRand();
    const ui64 second = reference.GenRand();
    EXPECT_EQ(std::memcmp(buf, &first, 8), 0);
    EXPECT_EQ(std::memcmp(buf + 8, &second, 4), 0);
    // The rest of the second output is dropped.
    ui64 next = 0;
    // The next read starts at a fresh output, because the four unread bytes of the second one are
    // gone.
    in.LoadExact(&next, sizeof(next));
    EXPECT_EQ(next, reference.GenRand());
}

TEST(TSeedStreamTest, FifteenBytesTakeOneOutputOfEachSize) {
    NextRandom64();  // the thread's generators exist
    NextRandom32();
    // Copies of the thread's generators predict what TSeedStream draws. The final checks confirm
    // it advanced them by one 64-bit and three 32-bit outputs.
    TRndGen<ui64> gen64 = *NPrivate::ThreadGen64;
    TRndGen<ui32> gen32 = *NPrivate::ThreadGen32;
    TSeedStream seeds;
    unsigned char buf[15];
    ASSERT_EQ(seeds.Read(buf, sizeof(buf)), sizeof(buf));
    const ui64 v64 = gen64.GenRand();
    const ui32 v32 = gen32.GenRand();
    const ui16 v16 = static_cast<ui16>(gen32.GenRand());
    const unsigned char v8 = static_cast<unsigned char>(gen32.GenRand());
    EXPECT_EQ(std::memcmp(buf, &v64, 8), 0);
    EXPECT_EQ(std::memcmp(buf + 8, &v32, 4), 0);
    EXPECT_EQ(std::memcmp(buf + 12, &v16, 2), 0);
    EXPECT_EQ(buf[14], v8);
    EXPECT_EQ(NextRandom64(), gen64.GenRand());
    EXPECT_EQ(NextRandom32(), gen32.GenRand());
}

TEST(EntropyPoolTest, SeedSourcesAndReadsNeverRepeat) {
    ui64 a[64];
    ui64 b[64];
    EntropyPool().LoadExact(a, sizeof(a));
    EntropyPool().LoadExact(b, sizeof(b));
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
    TRndGen<ui64> first;
    TRndGen<ui64> second;
    // Each seed source reads on from the shared pool, so the second generator gets a different key
    // from the first.
    Mt64SeedFromStream(first, *MakeGeneratorSeedSource());
    Mt64SeedFromStream(second, *MakeGeneratorSeedSource());
    EXPECT_NE(first.GenRand(), second.GenRand());
    TRndGen<ui32> small;
    Mt32SeedFromStream(small, *MakeGeneratorSeedSource());
    EXPECT_EQ(small.Index, TRndGen<ui32>::N);
}

// A fork while another thread holds the pool's lock: the child's fork hook
// re-seeds from the pool, which must not wait for a thread that is gone.
TEST(EntropyPoolTest, AForkWhileThePoolIsLockedDoesNotHangTheChild) {
    NextRandom64();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EntropyPool().Lock().Acquire();  // stands for a thread caught mid-read
    // The child starts with a copy of the held lock and no thread to release it, so its
    // NextRandom64 returns only if the fork handling frees that lock.
    const pid_t pid = fork();
    if (pid == 0) {
        const ui64 value = NextRandom64();
        _exit(write(fds[1], &value, sizeof(value)) == sizeof(value) ? 0 : 1);
    }
    // The parent releases its own copy, which the last check confirms stays free.
    EntropyPool().Lock().Release();
    ASSERT_GT(pid, 0);
    pollfd wait{fds[0], POLLIN, 0};
    // Thirty seconds without data counts as a hang; the child is then killed so that waitpid
    // cannot block.
    const int ready = poll(&wait, 1, 30000);
    if (ready != 1) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(ready, 1) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(EntropyPool().Lock().IsLocked());
}

TEST(EntropyPoolTest, ControlGroupLimitsAndTheirFallbacks) {
    const ui64 online = static_cast<ui64>(sysconf(_SC_NPROCESSORS_ONLN));
    struct TCase {
        const char* CpuMax;  // null: no file
        const char* Quota;   // null: no version 1 files
        const char* Period;
        ui64 Expected;  // 0: the online count
    };
    // Worked cases: 250000/100000 = 2.5 rounds to 3, and the version 1 files are ignored. 0.5
    // rounds to 0 and is raised to 1. A "max" quota falls to the version 1 files, where
    // 150000/100000 = 1.5 rounds to 2. A -1 quota, a one-field cpu.max or an unparsable period
    // leave the online count.
    const TCase cases[] = {
        {nullptr, nullptr, nullptr, 0},
        {"250000 100000\n", "100000", "100000", 3},
        {"50000 100000\n", nullptr, nullptr, 1},
        {"max 100000\n", "150000\n", "100000\n", 2},
        {"max 100000\n", nullptr, nullptr, 0},
        {"max 100000\n", "-1\n", "100000\n", 0},
        {"100000\n", nullptr, nullptr, 0},
        {nullptr, "400000", "100000", 4},
        {nullptr, "400000", "zero", 0},
    };
    for (const TCase& c : cases) {
        TTempDir dir;
        std::filesystem::create_directories(dir.Path("cpu"));
        if (c.CpuMax) {
            dir.Write("cpu.max", c.CpuMax);
        }
        if (c.Quota) {
            dir.Write("cpu/cpu.cfs_quota_us", c.Quota);
            dir.Write("cpu/cpu.cfs_period_us", c.Period);
        }
        EXPECT_EQ(NPrivate::UsableProcessors(TString(dir.Path(""))), c.Expected ? c.Expected : online)
            << (c.CpuMax ? c.CpuMax : "-") << " " << (c.Quota ? c.Quota : "-");
    }

    TTempDir dir;
    const ui64 total = NPrivate::MemoryLimit(TString(dir.Path("")));  // no file: the system's total
    EXPECT_GT(total, 0u);
    std::filesystem::create_directories(dir.Path("memory"));
    for (const auto& [text, expected] : {std::pair<const char*, ui64>{"1073741824\n", 1073741824},
                                        {"9223372036854771712\n", total},
                                        {"lots", total}}) {
        dir.Write("memory/memory.limit_in_bytes", text);
        EXPECT_EQ(NPrivate::MemoryLimit(TString(dir.Path(""))), expected) << text;
    }
}

// Threads may still start after the at-exit run (a host's own exit order).
TEST(EntropyPoolDeathTest, AThreadSeededAfterTheAtExitRunStillFindsThePool) {
    // Running in a child keeps the at-exit run away from this process. The new thread's first
    // generator must still reach the pool; exit code 0 means it drew a nonzero value, and _Exit
    // skips running the handlers again.
    EXPECT_EXIT(
        {
            NextRandom64();
            TAtExitRegistry::RunAll();
            ui64 value = 0;
            std::thread([&value] { value = NextRandom64() | NextRandom32(); }).join();
            std::_Exit(value ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
