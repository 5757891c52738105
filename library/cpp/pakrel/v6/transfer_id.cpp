#include "library/cpp/pakrel/v6/transfer_id.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>

#include "util/network/init.h"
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

        // Halves of 16 bits are few: more rounds than a wide block needs.
        constexpr ui64 FeistelRounds = 8;

        bool ReadRandom(void* buf, size_t len) noexcept {
            char* at = static_cast<char*>(buf);
            while (len > 0) {
                const ssize_t got = getrandom(at, len, 0);
                if (got > 0) {
                    at += got;
                    len -= static_cast<size_t>(got);
                } else if (errno != EINTR) {
                    break;
                }
            }
            if (len == 0) {
                return true;
            }
            // A kernel without getrandom.
            const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return false;
            }
            while (len > 0) {
                const ssize_t got = read(fd, at, len);
                if (got > 0) {
                    at += got;
                    len -= static_cast<size_t>(got);
                } else if (got == 0 || errno != EINTR) {
                    break;
                }
            }
            close(fd);
            return len == 0;
        }

        const NPrivate::TIdPermutation& Permutation() {
            static const NPrivate::TIdPermutation permutation = [] {
                std::array<ui64, 2> key;
                // Ids that anyone could work out are what the key is for.
                const bool keyed = ReadRandom(key.data(), sizeof(key));
                K_VERIFY(keyed, "no random bytes for the transfer id key");
                return NPrivate::TIdPermutation(key);
            }();
            return permutation;
        }

        ui64 CounterSeed() noexcept {
            NetworkInitInstance();
            return GetCycleCount() & 0x1fffffff;
        }

        std::atomic<ui64> Counter{CounterSeed()};
    }  // namespace

    int NewTransferId() noexcept {
        const NPrivate::TIdPermutation& permute = Permutation();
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
            for (ui64 round = 0; round < FeistelRounds; ++round) {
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
    }  // namespace NPrivate
}  // namespace NPakrel
