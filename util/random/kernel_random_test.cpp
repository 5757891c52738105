#include "util/random/kernel_random.h"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "util/generic/exception.h"
#include "util/system/testing/syscall_filter.h"

namespace {
    // Two draws of `len` bytes differ in every 16-byte block: one in 2^128
    // of them would be alike by chance, a block left unwritten always is.
    bool EveryBlockDrawn(size_t len) {
        std::vector<unsigned char> a(len);
        std::vector<unsigned char> b(len);
        KernelRandomBytes(a.data(), len);
        KernelRandomBytes(b.data(), len);
        for (size_t at = 0; at < len; at += 16) {
            if (std::memcmp(&a[at], &b[at], 16) == 0) {
                return false;
            }
        }
        return true;
    }

    // Makes getrandom fail with `getrandomError` in this process from now on,
    // and opening any file with EACCES when `noFiles`; false where the kernel
    // offers no such filter.
    bool Refuse(int getrandomError, bool noFiles) {
        std::vector<sock_filter> filter = FilterStart();
        const auto refuse = [&filter](long call, int error) {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<ui32>(call), 0, 1));
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<ui32>(error)));
        };
        refuse(__NR_getrandom, getrandomError);
        if (noFiles) {
#ifdef __NR_open
            refuse(__NR_open, EACCES);
#endif
#ifdef __NR_openat2
            refuse(__NR_openat2, EACCES);
#endif
            refuse(__NR_openat, EACCES);
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        return FilterArch != 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    }
}  // namespace

TEST(KernelRandomBytes, FillsEveryByte) {
    for (const size_t len : {size_t(16), size_t(4096), size_t(1) << 20}) {
        EXPECT_TRUE(EveryBlockDrawn(len)) << len;
    }
}

// Where getrandom is missing or refused the bytes come from /dev/urandom;
// where that cannot be opened either, the caller hears of it rather than
// taking a buffer it did not fill.
TEST(KernelRandomBytes, FallsBackToUrandomThenThrows) {
    enum EOutcome { Filled, Threw, Wrong, NoFilter = 77 };
    const struct {
        int GetrandomError;
        bool NoFiles;
        EOutcome Expected;
    } cases[] = {
        {ENOSYS, false, Filled},  // a kernel older than the call
        {EPERM, false, Filled},   // a sandbox that refuses it
        {ENOSYS, true, Threw},
    };
    for (const auto& c : cases) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (!Refuse(c.GetrandomError, c.NoFiles)) {
                _exit(NoFilter);
            }
            try {
                _exit(EveryBlockDrawn(4096) ? Filled : Wrong);
            } catch (const TSystemError& e) {
                _exit(e.Status() == EACCES && std::strstr(e.what(), "no random bytes") ? Threw : Wrong);
            } catch (...) {
                _exit(Wrong);
            }
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == NoFilter) {
            GTEST_SKIP() << "no seccomp filter here to refuse getrandom";
        }
        EXPECT_EQ(WEXITSTATUS(status), c.Expected) << c.GetrandomError << " " << c.NoFiles;
    }
}
