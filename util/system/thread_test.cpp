/*
 * Exercises TThread and SetHighestThreadPriority on Linux: each test hands a small recording
 * function and an out-pointer to a TThread, starts and joins it, then checks what the thread saw.
 * Thread names, stack sizes and caller-owned stacks are read back from inside the thread through
 * prctl and pthread attributes. Lifecycle tests compare exact exception texts. The priority test
 * runs in a forked child, so dropping capabilities and limits leaves the test process untouched.
 */
#include "util/system/thread.h"

#include <linux/capability.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "util/generic/exception.h"
#include "util/system/execpath.h"

using testing::HasSubstr;
using testing::StartsWith;

namespace {
    TString NameOfThisThread() {
        // The kernel keeps at most 15 name bytes plus the terminator, so 16 bytes hold any name
        // PR_GET_NAME returns.
        char name[16] = {};
        prctl(PR_GET_NAME, name, 0, 0, 0);
        return TString(name);
    }

    void* RecordName(void* out) {
        *static_cast<TString*>(out) = NameOfThisThread();
        return nullptr;
    }

    void* RecordStackSize(void* out) {
        pthread_attr_t attr;
        // pthread_getattr_np reports the running thread's actual attributes, so the size read back
        // is what the thread got, not what was asked for.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, static_cast<size_t*>(out));
        pthread_attr_destroy(&attr);
        return nullptr;
    }

    void* RecordLocalAddress(void* out) {
        // The address of a local lies within the stack the thread runs on.
        char local = 0;
        *static_cast<uintptr_t*>(out) = reinterpret_cast<uintptr_t>(&local);
        return nullptr;
    }

    void* Count(void* counter) {
        static_cast<std::atomic<int>*>(counter)->fetch_add(1);
        return nullptr;
    }

    // Turns a call into the text of the std::exception it throws, so expected messages can be
    // compared as strings.
    TString MessageOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const std::exception& exc) {
            return exc.what();
        }
        return "(nothing thrown)";
    }
}  // namespace

TEST(ThreadTest, NamedAfterTheProgramByDefaultCutTo15Bytes) {
    EXPECT_EQ(ProgramNameInstance(), "util_system_test");
    TString name;
    TThread thread(&RecordName, &name);
    thread.Start();
    thread.Join();
    // The 16-byte program name is cut to its first 15 bytes by the kernel's name limit.
    EXPECT_EQ(name, "util_system_tes");
}

TEST(ThreadTest, GivenNameIsSet) {
    TString name;
    TThread thread(TThread::TParams(&RecordName, &name).SetName("KivAsioExecutor-extra"));
    thread.Start();
    thread.Join();
    // The 21-byte name keeps only its first 15 bytes.
    EXPECT_EQ(name, "KivAsioExecutor");
}

TEST(ThreadTest, StackSizeIsRoundedUpToAPowerOfTwo) {
    size_t size = 0;
    TThread thread(TThread::TParams(&RecordStackSize, &size).SetStackSize(100000));
    thread.Start();
    thread.Join();
    // 100000 lies between 65536 and 131072, so it is rounded up to 131072, two to the seventeenth.
    EXPECT_EQ(size, 131072u);
}

TEST(ThreadTest, RunsOnTheCallersStack) {
    std::vector<char> stack(1 << 18);
    uintptr_t local = 0;
    // A caller-owned stack needs a non-zero size; here both describe the 262144-byte vector.
    TThread thread(TThread::TParams(&RecordLocalAddress, &local).SetStackPointer(stack.data()).SetStackSize(stack.size()));
    thread.Start();
    thread.Join();
    EXPECT_GE(local, reinterpret_cast<uintptr_t>(stack.data()));
    EXPECT_LT(local, reinterpret_cast<uintptr_t>(stack.data() + stack.size()));
}

TEST(ThreadTest, LifecycleErrors) {
    std::atomic<int> runs{0};
    TThread thread(&Count, &runs);
    thread.Join();  // not started: nothing happens, it can still start
    EXPECT_FALSE(thread.Running());
    thread.Start();
    EXPECT_TRUE(thread.Running());
    // A second Start on a running thread throws and does not start another run, as the count of 1
    // below shows.
    EXPECT_EQ(MessageOf([&] { thread.Start(); }), "util/system/thread:266: can not start running thread");
    thread.Join();
    // Joining a dead thread does nothing.
    thread.Join();
    EXPECT_FALSE(thread.Running());
    EXPECT_EQ(MessageOf([&] { thread.Start(); }), "util/system/thread:260: can not start dead thread");
    EXPECT_EQ(runs.load(), 1);

    // Nobody waits for a detached thread: what it counts must outlive the test.
    static std::atomic<int> detachedRuns{0};
    TThread detached(&Count, &detachedRuns);
    detached.Start();
    detached.Detach();
    // Detach leaves the TThread dead just as Join does, so Start throws the same dead-thread
    // error.
    EXPECT_EQ(MessageOf([&] { detached.Start(); }), "util/system/thread:260: can not start dead thread");
}

TEST(ThreadTest, FailedCreationThrowsAndLeavesTheThreadStartable) {
    std::atomic<int> runs{0};
    // No machine maps a 64 TiB stack.
    TThread thread(TThread::TParams(&Count, &runs).SetStackSize(size_t(1) << 46));
    // The loop runs twice to show that a failed creation leaves the TThread startable and failing
    // the same way again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            thread.Start();
            FAIL() << "started with a 64 TiB stack";
        } catch (const TSystemError& error) {
            EXPECT_THAT(error.what(), StartsWith("(Error "));
            EXPECT_THAT(error.what(), HasSubstr(") util/system/thread:233: failed to create thread"));
        }
        EXPECT_FALSE(thread.Running());
    }
    // Count never ran because no thread was made.
    EXPECT_EQ(runs.load(), 0);
}

TEST(ThreadTest, DestructionJoins) {
    std::atomic<int> runs{0};
    {
        TThread thread(&Count, &runs);
        thread.Start();
    }
    // Leaving the scope joins the thread, so its count is visible right after.
    EXPECT_EQ(runs.load(), 1);
}

// Runs in a child without CAP_SYS_NICE and with RLIMIT_RTPRIO 0: the exit
// code says whether the request was refused and the thread ran on.
int PriorityRequestInChildWithoutTheRight() {
    const pid_t pid = fork();
    if (pid == 0) {
        // Kills the child after 10 seconds if anything hangs; the parent then reports 100 plus the
        // signal number.
        alarm(10);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        // Only the first of the two 32-bit capability words is changed, since CAP_SYS_NICE is
        // below 32.
        if (syscall(SYS_capget, &header, data) != 0) {
            // Exit codes 20 to 25 tell which step went wrong in the child.
            _exit(20);
        }
        data[0].effective &= ~(1u << CAP_SYS_NICE);
        data[0].permitted &= ~(1u << CAP_SYS_NICE);
        data[0].inheritable &= ~(1u << CAP_SYS_NICE);
        if (syscall(SYS_capset, &header, data) != 0) {
            _exit(21);
        }
        const rlimit noRealTime{0, 0};
        // With a real-time priority limit of 0 and no CAP_SYS_NICE, the kernel refuses any
        // real-time policy.
        if (setrlimit(RLIMIT_RTPRIO, &noRealTime) != 0) {
            _exit(22);
        }
        struct TResult {
            bool Granted = false;
            int Policy = -1;
            bool RanOn = false;
        } result;
        TThread thread(
            [](void* arg) -> void* {
                auto* result = static_cast<TResult*>(arg);
                result->Granted = SetHighestThreadPriority();
                sched_param param{};
                pthread_getschedparam(pthread_self(), &result->Policy, &param);
                result->RanOn = true;
                return nullptr;
            },
            &result);
        thread.Start();
        // The result lives on the child's stack; Join makes the thread's writes visible before
        // they are read.
        thread.Join();
        if (!result.RanOn) {
            _exit(23);
        }
        if (result.Granted) {
            _exit(24);
        }
        // _exit ends the child without running the at-exit handlers and test framework teardown it
        // inherited through fork.
        _exit(result.Policy == SCHED_OTHER ? 0 : 25);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ThreadTest, RealTimePriorityRequestCarriesOnWhenRefused) {
    // 0: refused, the thread kept SCHED_OTHER and ran on.
    EXPECT_EQ(PriorityRequestInChildWithoutTheRight(), 0);
}
