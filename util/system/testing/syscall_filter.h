#pragma once

// The start of a seccomp filter for tests that make system calls fail: calls
// of another architecture pass, and the call's number is loaded for the rules
// that follow.
//
//   std::vector<sock_filter> filter = FilterStart();
//   filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1));
//   filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
//   filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstddef>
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
