#include "util/random/random.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>

#include "util/generic/singleton.h"
#include "util/random/mersenne.h"
#include "util/system/fatal.h"
#include "util/system/tls.h"

namespace {
    // Fills a seed key from the kernel's random source.
    template <typename TWord, size_t Len>
    void ReadSeedKey(TWord (&key)[Len]) {
        char* out = reinterpret_cast<char*>(key);
        size_t left = sizeof(key);
        while (left) {
            const ssize_t got = getrandom(out, left, 0);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                K_FAIL("getrandom failed: errno %d", errno);
            }
            out += got;
            left -= static_cast<size_t>(got);
        }
    }

    template <typename TWord>
    void Seed(TRndGen<TWord>& gen) {
        TWord key[128];
        ReadSeedKey(key);
        gen.InitByArray(key, 128);
    }

    void AtFork();

    // Makes sure the child of a fork re-seeds; built before the first seeding.
    struct TInit {
        TInit() {
            if (pthread_atfork(nullptr, &AtFork, nullptr) != 0) {
                FailAndAbort("util/random/init_atfork", 17, "TInit", "pthread_atfork(nullptr, AtFork, nullptr) == 0",
                             " it happens");
            }
        }
    };

    template <typename TWord>
    TRndGen<TWord>*& CachedGen() noexcept {
        if constexpr (sizeof(TWord) == 4) {
            return NPrivate::ThreadGen32;
        } else {
            return NPrivate::ThreadGen64;
        }
    }

    template <typename TWord>
    struct TThreadGen {
        TThreadGen() {
            Singleton<TInit, 0>();
            Seed(Gen);
        }
        // Runs on the owning thread as it exits.
        ~TThreadGen() {
            if (CachedGen<TWord>() == &Gen) {
                CachedGen<TWord>() = nullptr;
            }
        }

        TRndGen<TWord> Gen;
    };

    template <typename TWord>
    TRndGen<TWord>& ThreadGen() {
        if (TRndGen<TWord>* gen = CachedGen<TWord>()) {
            return *gen;
        }
        if (TThreadGen<TWord>* gen = NTls::TValue<TThreadGen<TWord>>::ForThisThread()) {
            CachedGen<TWord>() = &gen->Gen;
            return gen->Gen;
        }
        // Per-thread storage is gone at exit: keep a plain thread-local one.
        static thread_local TThreadGen<TWord> late;
        return late.Gen;
    }

    // In the child only the forking thread exists; give it fresh generators.
    void AtFork() {
        TRndGen<ui32> fresh32;
        Seed(fresh32);
        ThreadGen<ui32>() = fresh32;
        TRndGen<ui64> fresh64;
        Seed(fresh64);
        ThreadGen<ui64>() = fresh64;
    }
}  // namespace

namespace NPrivate {
    constinit thread_local TRndGen<ui32>* ThreadGen32 = nullptr;
    constinit thread_local TRndGen<ui64>* ThreadGen64 = nullptr;

    TRndGen<ui32>& ThreadGen32Slow() {
        return ThreadGen<ui32>();
    }

    TRndGen<ui64>& ThreadGen64Slow() {
        return ThreadGen<ui64>();
    }
}  // namespace NPrivate
