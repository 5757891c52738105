#include "library/cpp/pakrel/v6/transfer_id.h"

#include <pthread.h>

#include <atomic>

#include "util/network/init.h"
#include "util/random/kernel_random.h"
#include "util/system/cyclecount.h"
#include "util/system/fatal.h"

namespace NPakrel {
    namespace {
        constexpr ui64 Rotl(ui64 x, int bits) noexcept {
            return x << bits | x >> (64 - bits);
        }

        struct TSipState {
            ui64 V0, V1, V2, V3;

            void Round() noexcept {
                V0 += V1;
                V1 = Rotl(V1, 13) ^ V0;
                V0 = Rotl(V0, 32);
                V2 += V3;
                V3 = Rotl(V3, 16) ^ V2;
                V0 += V3;
                V3 = Rotl(V3, 21) ^ V0;
                V2 += V1;
                V1 = Rotl(V1, 17) ^ V2;
                V2 = Rotl(V2, 32);
            }
        };

        ui64 CounterSeed() noexcept {
            return GetCycleCount() & 0x1fffffff;
        }

        std::atomic<ui64> Counter{[] {
            NetworkInitInstance();
            return CounterSeed();
        }()};

        // This process's permutation; null until the first id is taken, and
        // again in the child of a fork. Threads that take their first ids
        // together may each draw a key: the first to publish one wins.
        std::atomic<const NPrivate::TIdPermutation*> Permutation{nullptr};

        // In the child, where only the forking thread goes on: a key drawn
        // anew and a counter seeded anew, so that the child's ids are not its
        // parent's. A thread of the parent caught drawing a key is not there,
        // so nothing waits for it.
        void AfterForkInChild() noexcept {
            delete Permutation.exchange(nullptr, std::memory_order_relaxed);
            Counter.store(CounterSeed(), std::memory_order_relaxed);
        }

        // Registered at load, before any id: a fork before it needs nothing.
        [[maybe_unused]] const struct TForkHook {
            TForkHook() {
                // The third handler runs in the child.
                const int error = pthread_atfork(nullptr, nullptr, &AfterForkInChild);
                K_VERIFY(error == 0, "pthread_atfork failed: %d", error);
            }
        } ForkHook;
    }  // namespace

    int NewTransferId() {
        const NPrivate::TIdPermutation permute = NPrivate::ProcessIdPermutation();
        for (;;) {
            const ui32 id = permute(static_cast<ui32>(Counter.fetch_add(1) + 1) & 0x7fffffff);
            if (id != 0) {  // the id of datagrams about no transfer
                return static_cast<int>(id);
            }
        }
    }

    namespace NPrivate {
        ui64 SipHash24(const std::array<ui64, 2>& key, ui64 message) noexcept {
            TSipState s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull,
                        key[0] ^ 0x6c7967656e657261ull, key[1] ^ 0x7465646279746573ull};
            const ui64 last = 8ull << 56;  // the length, and no bytes left over
            for (const ui64 word : {message, last}) {
                s.V3 ^= word;
                s.Round();
                s.Round();
                s.V0 ^= word;
            }
            s.V2 ^= 0xff;
            for (int i = 0; i < 4; ++i) {
                s.Round();
            }
            return s.V0 ^ s.V1 ^ s.V2 ^ s.V3;
        }

        ui32 TIdPermutation::Feistel(ui32 x) const noexcept {
            ui32 left = x >> 16;
            ui32 right = x & 0xffff;
            for (ui64 round = 0; round < static_cast<ui64>(Rounds_); ++round) {
                const ui32 next = left ^ static_cast<ui32>(SipHash24(Key_, round << 16 | right) & 0xffff);
                left = right;
                right = next;
            }
            return left << 16 | right;
        }

        ui32 TIdPermutation::operator()(ui32 x) const noexcept {
            // The walk follows x's cycle of the permutation of 32 bits, which
            // comes back below 2^31 at x at the latest: so this is a
            // permutation of the smaller range.
            do {
                x = Feistel(x);
            } while (x >> 31);
            return x;
        }

        TIdPermutation ProcessIdPermutation() {
            const TIdPermutation* current = Permutation.load(std::memory_order_acquire);
            if (!current) [[unlikely]] {
                std::array<ui64, 2> key;
                // Ids that anyone could work out are what the key is for:
                // without random bytes this throws, and no id is made.
                KernelRandomBytes(key.data(), sizeof(key));
                const TIdPermutation* drawn = new TIdPermutation(key);
                if (Permutation.compare_exchange_strong(current, drawn, std::memory_order_acq_rel)) {
                    current = drawn;
                } else {
                    delete drawn;
                }
            }
            return *current;
        }
    }  // namespace NPrivate
}  // namespace NPakrel
