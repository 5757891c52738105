#pragma once

// Seccomp filters for tests that make system calls fail. FilterStart is the
// start of one: calls of another architecture pass, and the call's number is
// loaded for the rules that follow. RefuseCalls installs a whole one.
//
//   std::vector<sock_filter> filter = FilterStart();
//   filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1));
//   filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
//   filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
//
//   if (!RefuseCalls({{__NR_getrandom, ENOSYS}})) GTEST_SKIP() << "no seccomp filter here";

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "util/system/types.h"

// The architecture the filters are written for; 0 where the test knows no
// system-call numbers.
#if defined(__x86_64__)
inline constexpr ui32 FilterArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr ui32 FilterArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr ui32 FilterArch = 0;
#endif

inline std::vector<sock_filter> FilterStart() {
    return {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FilterArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
}

// The calls that open a file by its path.
inline std::vector<long> OpenCalls() {
    return {
#ifdef __NR_open
        __NR_open,
#endif
#ifdef __NR_openat2
        __NR_openat2,
#endif
        __NR_openat,
    };
}

// Makes each call of `refused` ({number, error}) fail with its error in the
// calling thread and the threads it starts from then on; false where the
// kernel offers no such filter or the test knows no system-call numbers.
// Threads that run already are not filtered: call it before starting any.
inline bool RefuseCalls(const std::vector<std::pair<long, int>>& refused) {
    if (FilterArch == 0) {
        return false;
    }
    std::vector<sock_filter> filter = FilterStart();
    for (const auto& [call, error] : refused) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<ui32>(call), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<ui32>(error) & SECCOMP_RET_DATA)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
