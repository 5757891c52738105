#pragma once

// Random bytes from the kernel, for keys and ids that nobody outside may
// guess: the getrandom system call, or /dev/urandom where the kernel lacks it
// or a filter refuses it. The per-thread generators of util/random/random.h
// are for everything else.
//
//   std::array<ui64, 2> key;
//   KernelRandomBytes(key.data(), sizeof(key));

#include <cstddef>

// Fills the `len` bytes at `buf`. Throws TSystemError when neither source
// gives them all: a key is never made of anything else.
void KernelRandomBytes(void* buf, size_t len);

namespace NPrivate {
    // KernelRandomBytes with `urandom` in place of /dev/urandom (tests): the
    // fallback reads only the kernel's urandom device, whatever the path.
    void KernelRandomBytes(void* buf, size_t len, const char* urandom);
}  // namespace NPrivate
