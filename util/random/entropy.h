#pragma once

// The process entropy pool and the seed sources of the per-thread generators.
// The pool is built once from facts about the host and the process, which are
// compressed, hashed, shuffled and made the key of an MT19937-64 whose output
// all threads share under a spin lock.
//
//   TRndGen<ui64> gen;
//   Mt64SeedFromStream(gen, *MakeGeneratorSeedSource());
//
// Not for cryptographic keys.

#include <memory>

#include "util/generic/string.h"
#include "util/random/mersenne.h"
#include "util/stream/buffered.h"
#include "util/stream/input.h"
#include "util/system/spinlock.h"

// The outputs of one MT19937-64 as bytes: 8 per output, little-endian; a
// read that ends inside an output drops the rest of it.
class TMersenneInput: public IInputStream {
public:
    TRndGen<ui64> Gen;

protected:
    size_t DoRead(void* buf, size_t len) override;
};

// The shared pool stream: every read takes the spin lock.
class TEntropyPoolStream: public IInputStream {
public:
    // `key` holds `len` words; the first read regenerates the state.
    TEntropyPoolStream(const ui64* key, size_t len);

    // Called in the child of a fork, where no other thread exists: a lock held
    // by a thread of the parent is released and the half-served buffer dropped.
    void AfterFork();

    // Held around every read.
    TSpinLock& Lock() noexcept { return Lock_; }

protected:
    size_t DoRead(void* buf, size_t len) override;

private:
    TSpinLock Lock_;
    TMersenneInput Mersenne_;
    std::unique_ptr<TBufferedInput> Buffered_;
};

// Bytes of the calling thread's generators: 8 from NextRandom64 while 8 or
// more are wanted, then 4, 2 and 1 from NextRandom32 outputs.
class TSeedStream: public IInputStream {
protected:
    size_t DoRead(void* buf, size_t len) override;
};

// The process's pool stream, built on first use.
TEntropyPoolStream& EntropyPool();

// The seed input for one new generator: 4 bytes mixing a pool value with the
// process id, then the pool stream.
std::unique_ptr<IInputStream> MakeGeneratorSeedSource();

// Seed a generator with init_by_array over 128 words read from `in` (512 or
// 1024 bytes); a short input throws the LoadExact exception.
void Mt32SeedFromStream(TRndGen<ui32>& gen, IInputStream& in);
void Mt64SeedFromStream(TRndGen<ui64>& gen, IInputStream& in);

namespace NPrivate {
    // The processors the control groups under `cgroupRoot` allow, else the
    // online count.
    ui64 UsableProcessors(const TString& cgroupRoot);
    // The cgroup memory limit under `cgroupRoot`, else the system's total RAM.
    ui64 MemoryLimit(const TString& cgroupRoot);
}  // namespace NPrivate
