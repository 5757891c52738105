#include "util/random/random.h"

#include <pthread.h>

#include <memory>

#include "util/generic/singleton.h"
#include "util/random/entropy.h"
#include "util/random/mersenne.h"
#include "util/system/fatal.h"
#include "util/system/tls.h"

namespace {
    template <typename TWord>
    void Seed(TRndGen<TWord>& gen) {
        const std::unique_ptr<IInputStream> source = MakeGeneratorSeedSource();
        if constexpr (sizeof(TWord) == 4) {
            Mt32SeedFromStream(gen, *source);
        } else {
            Mt64SeedFromStream(gen, *source);
        }
    }

    void AtFork();

    // Makes sure the child of a fork re-seeds; built before the first seeding.
    struct TInit {
        TInit() {
            // The third handler runs in the child; the second would re-seed the parent.
            if (pthread_atfork(nullptr, nullptr, &AtFork) != 0) {
                FailAndAbort("util/random/init_atfork", 17, "TInit", "pthread_atfork(nullptr, nullptr, AtFork) == 0",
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
            EntropyPool();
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
    // A pool lock held by another thread of the parent would never be
    // released in the child, so it is reset first.
    void AtFork() {
        EntropyPool().AfterFork();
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
