#include "util/random/kernel_random.h"

#include <errno.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "util/generic/exception.h"
#include "util/system/testing/syscall_filter.h"

namespace {
    // Two draws of `len` bytes differ in every 16-byte block: one in 2^128
    // of them would be alike by chance, a block left unwritten always is.
    bool EveryBlockDrawn(size_t len, const std::function<void(void*, size_t)>& draw = &KernelRandomBytes) {
        std::vector<unsigned char> a(len);
        std::vector<unsigned char> b(len);
        draw(a.data(), len);
        draw(b.data(), len);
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
        std::vector<std::pair<long, int>> refused{{__NR_getrandom, getrandomError}};
        if (noFiles) {
            for (const long call : OpenCalls()) {
                refused.emplace_back(call, EACCES);
            }
        }
        return RefuseCalls(refused);
    }
}  // namespace

TEST(KernelRandomBytes, FillsEveryByte) {
    for (const size_t len : {size_t(16), size_t(4096), size_t(1) << 20}) {
        EXPECT_TRUE(EveryBlockDrawn(len)) << len;
    }
}

// Where getrandom is missing or refused the bytes come from the kernel's
// urandom device; where that cannot be opened, or the path names anything
// else (a plain file anyone may read, another device such as /dev/zero), the
// caller hears of it rather than taking a buffer it did not fill or a key
// anyone could know.
TEST(KernelRandomBytes, FallsBackToUrandomThenThrows) {
    enum EOutcome { Filled, Threw, Wrong, NoFilter = 77 };
    const struct {
        int GetrandomError;
        bool NoFiles;
        const char* Urandom;
        EOutcome Expected;
        int Status;  // of the exception thrown
    } cases[] = {
        {ENOSYS, false, "/dev/urandom", Filled, 0},  // a kernel older than the call
        {EPERM, false, "/dev/urandom", Filled, 0},   // a sandbox that refuses it
        {ENOSYS, true, "/dev/urandom", Threw, EACCES},
        {ENOSYS, false, "/dev/zero", Threw, ENODEV},       // a character device, 1, 5
        {ENOSYS, false, "/dev/null", Threw, ENODEV},       // 1, 3
        {ENOSYS, false, "/proc/self/exe", Threw, ENODEV},  // a plain file
    };
    for (const auto& c : cases) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (!Refuse(c.GetrandomError, c.NoFiles)) {
                _exit(NoFilter);
            }
            try {
                const auto draw = [&c](void* buf, size_t len) { NPrivate::KernelRandomBytes(buf, len, c.Urandom); };
                _exit(EveryBlockDrawn(4096, draw) ? Filled : Wrong);
            } catch (const TSystemError& e) {
                _exit(e.Status() == c.Status && std::strstr(e.what(), "no random bytes") ? Threw : Wrong);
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
        EXPECT_EQ(WEXITSTATUS(status), c.Expected) << c.GetrandomError << " " << c.NoFiles << " " << c.Urandom;
    }
}
