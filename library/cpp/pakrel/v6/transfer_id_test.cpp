// Transfer ids: a keyed permutation of a counter, unique and positive,
// neighbours in the counter far apart in the ids, and a key of each process's
// own.

#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <bit>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/v6/transfer_id.h"
#include "util/random/kernel_random.h"

using NPakrel::NPrivate::FeistelRounds;
using NPakrel::NPrivate::ProcessIdPermutation;
using NPakrel::NPrivate::SipHash24;
using NPakrel::NPrivate::TIdPermutation;

namespace {
    using TIds = std::vector<ui32>;

    // What `take` gives in a child forked now, then what it gives here.
    std::pair<TIds, TIds> InChildAndHere(const std::function<TIds()>& take) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            try {
                const TIds ids = take();
                const ssize_t size = static_cast<ssize_t>(ids.size() * sizeof(ui32));
                _exit(write(fds[1], ids.data(), size) == size ? 0 : 1);
            } catch (...) {
                _exit(2);
            }
        }
        EXPECT_GT(pid, 0);
        const TIds here = take();
        TIds child(here.size());
        const ssize_t size = static_cast<ssize_t>(child.size() * sizeof(ui32));
        EXPECT_EQ(read(fds[0], child.data(), size), size);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        close(fds[0]);
        close(fds[1]);
        return {child, here};
    }

    // How many of `a` are in `b`.
    size_t Shared(const TIds& a, const TIds& b) {
        const std::set<ui32> in(b.begin(), b.end());
        size_t shared = 0;
        for (const ui32 x : a) {
            shared += in.count(x);
        }
        return shared;
    }

    // Of two draws of 64 ids from 2^31, about 2^-19 are shared by chance;
    // the same key and counter share all 64.
    constexpr size_t IdsTaken = 64;

    // The first IdsTaken counters under this process's permutation.
    TIds FirstPermuted() {
        const TIdPermutation permute = ProcessIdPermutation();
        TIds ids;
        for (ui32 counter = 0; counter < IdsTaken; ++counter) {
            ids.push_back(permute(counter));
        }
        return ids;
    }
}  // namespace

TEST(PakrelTransferId, SipHashIsTheStandardOne) {
    // Values as `openssl mac -macopt hexkey:... -macopt size:8 SIPHASH` gives them.
    const struct {
        std::array<ui64, 2> Key;
        ui64 Message;
        ui64 Hash;
    } cases[] = {
        {{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull}, 0x0706050403020100ull, 0x93f5f5799a932462ull},
        {{0x0123456789abcdefull, 0xfedcba9876543210ull}, 0xdeadbeefcafebabeull, 0x0769926ed532a5ddull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SipHash24(c.Key, c.Message), c.Hash) << c.Message;
    }
}

TEST(PakrelTransferId, APermutationOfThePositiveRangeThatTheKeyChooses) {
    const TIdPermutation a({1, 2});
    const TIdPermutation b({1, 3});
    std::unordered_set<ui32> seen;
    int same = 0;
    const ui32 count = 1 << 16;
    // The bottom of the range and its top, where the counter wraps.
    for (const ui32 first : {0u, 0x80000000u - count}) {
        for (ui32 x = first; x - first < count; ++x) {
            const ui32 y = a(x);
            EXPECT_LT(y, 0x80000000u);
            EXPECT_TRUE(seen.insert(y).second) << x;
            same += y == b(x);
        }
    }
    EXPECT_LT(same, 16);
}

TEST(PakrelTransferId, IdsInARowArePositiveDistinctAndFarApart) {
    // A forger that learns one id learns nothing of the next: of 2 000 in a
    // row, about one in 2^24 lands within 64 of the one before.
    std::set<int> ids;
    int near = 0;
    int last = NPakrel::NewTransferId();
    for (int n = 0; n < 2000; ++n) {
        const int id = NPakrel::NewTransferId();
        EXPECT_GT(id, 0);
        EXPECT_TRUE(ids.insert(id).second);
        near += std::abs(static_cast<long>(id) - last) <= 64;
        last = id;
    }
    EXPECT_LT(near, 4);
}

// A child forked after the parent's first id goes on with a key and a
// counter of its own: the two never hand out the same ids.
TEST(PakrelTransferId, AForkedChildDoesNotRepeatItsParentsIds) {
    NPakrel::NewTransferId();
    const auto [child, parent] = InChildAndHere([] {
        TIds ids;
        for (size_t n = 0; n < IdsTaken; ++n) {
            ids.push_back(static_cast<ui32>(NPakrel::NewTransferId()));
        }
        return ids;
    });
    EXPECT_LT(Shared(child, parent), IdsTaken / 2);
}

// The key is drawn at random in each process: at the same counters two
// processes' ids differ, as they would not under any key fixed in the code.
TEST(PakrelTransferId, EachProcessPermutesUnderAKeyOfItsOwn) {
    const auto [child, parent] = InChildAndHere(&FirstPermuted);
    EXPECT_LT(Shared(child, parent), IdsTaken / 2);
}

// A child forked after its parent drew the key draws one of its own: at the
// same counters, its ids are not the parent's. (The test above may fork
// before this process drew any key, when it runs alone.)
TEST(PakrelTransferId, AChildForkedAfterItsParentDrewTheKeyDrawsItsOwn) {
    NPakrel::NewTransferId();  // the key is drawn here, before the fork
    const TIds drawn = FirstPermuted();
    const auto [child, parent] = InChildAndHere(&FirstPermuted);
    EXPECT_EQ(parent, drawn);
    EXPECT_LT(Shared(child, parent), IdsTaken / 2);
}

// Threads that take their first ids at once agree on one key, and so on one
// sequence without repeats.
TEST(PakrelTransferId, ThreadsThatTakeTheFirstIdsTogetherShareOneKey) {
    constexpr size_t Threads = 8;
    constexpr size_t PerThread = 500;
    std::barrier start(Threads);
    std::vector<TIds> seen(Threads);
    std::vector<TIds> ids(Threads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            const TIdPermutation permute = ProcessIdPermutation();
            for (ui32 counter = 0; counter < 16; ++counter) {
                seen[t].push_back(permute(counter));
            }
            for (size_t n = 0; n < PerThread; ++n) {
                ids[t].push_back(static_cast<ui32>(NPakrel::NewTransferId()));
            }
        });
    }
    std::unordered_set<ui32> all;
    for (size_t t = 0; t < Threads; ++t) {
        threads[t].join();
        EXPECT_EQ(seen[t], seen[0]) << t;
        all.insert(ids[t].begin(), ids[t].end());
    }
    EXPECT_EQ(all.size(), Threads * PerThread);
}

// Flipping one bit of the counter moves each of the id's 31 bits with chance
// 1/2 under a strong permutation, 15.5 on average. For each counter bit the
// test takes Pairs pairs of counters that differ in that bit alone, all 2
// Pairs of them distinct, and requires the mean distance of their ids to lie
// within Slack of 15.5. Were the ids drawn independently at random, Hoeffding
// bounds a miss for one bit by 2 exp(-2 Pairs Slack^2 / 31^2) = 3.1e-15; a
// random permutation draws without repeats, which is the same draw given
// that the 2 Pairs ids are distinct (chance above 1 - (2 Pairs)^2 / 2^32 >
// 0.98), so at most 1/0.98 times as likely; over 31 bits, below 1e-13 a run.
// A flip in the counter's high half moves one bit of the id after one round
// (about 12 when the walk takes more steps), about 12 after two: both miss by
// more than 3 (in 200 runs; eight rounds came within 0.15). Three rounds pass
// too: see FeistelRounds.
TEST(PakrelTransferId, OneBitOfTheCounterMovesHalfTheBitsOfTheId) {
    constexpr ui32 Pairs = 4096;
    constexpr double Slack = 2;
    std::array<ui64, 2> key;
    KernelRandomBytes(key.data(), sizeof(key));
    ui32 start = 0;  // of the counters, as the process's counter starts anywhere
    KernelRandomBytes(&start, sizeof(start));
    const struct {
        int Rounds;
        bool Strong;
    } cases[] = {{FeistelRounds, true}, {1, false}, {2, false}};
    for (const auto& c : cases) {
        const TIdPermutation permute(key, c.Rounds);
        double farthest = 0;  // from 15.5, of the 31 bits' means
        for (ui32 bit = 0; bit < 31; ++bit) {
            ui64 moved = 0;
            for (ui32 i = 0; i < Pairs; ++i) {
                // 30 bits with a 0 put in at `bit`: every counter of every pair differs.
                const ui32 n = (start + i) & 0x3fffffff;
                const ui32 low = n & ((1u << bit) - 1);
                const ui32 x = (n - low) << 1 | low;
                moved += std::popcount(permute(x) ^ permute(x | 1u << bit));
            }
            farthest = std::max(farthest, std::abs(static_cast<double>(moved) / Pairs - 15.5));
        }
        EXPECT_EQ(farthest < Slack, c.Strong)
            << c.Rounds << " rounds: a bit's mean lies " << farthest << " from 15.5; key " << key[0] << " " << key[1]
            << ", counters from " << start;
    }
}


// Under three rounds the top half of an id is the counter's low half xored
// with F2(F1(low half) ^ high half), F1 and F2 two of the rounds' functions;
// counters in a row share their high half, so the xor of the two halves is
// 16 384 values through two random functions of 16 bits, which repeat more
// than values drawn at once: (id >> 16) ^ (counter & 0xffff) is alike in
// 4 901 to 5 362 pairs of 16 384 ids (300 keys), where a random permutation
// makes about C(16 384, 2) / 2^15 = 4 096 (the id's top half has 15 bits,
// and counters aligned to 16 384 share the counter's bits 14 and 15). Eight
// rounds: 3 922 to 4 313; four to seven alike.
//
// The test counts the keys, of Keys, whose ids make more than Threshold such
// pairs, and requires fewer than half of them under the rounds the code asks
// for, half or more under three. For a random permutation the pairs'
// indicators are independent but for the ids' being distinct (which moves
// their covariances by parts in 2^29), so a key's count has variance at most
// its mean, 4 096; by Cantelli's inequality it exceeds Threshold, 504 above
// the mean, with chance p below 4 096 / (4 096 + 504^2) = 0.016, and half the
// keys or more do with chance below C(16, 8) p^8 = 6e-11 a run. (Rounds one
// and two fail the avalanche test above; this statistic does not see them.)
TEST(PakrelTransferId, IdsOfCountersInARowDoNotBetrayFewerRoundsThanAsked) {
    constexpr int Keys = 16;
    constexpr ui32 Ids = 16384;
    constexpr ui64 Threshold = 4600;
    const struct {
        int Rounds;
        bool Strong;
    } cases[] = {{FeistelRounds, true}, {3, false}};
    for (const auto& c : cases) {
        int over = 0;
        std::string counts;
        for (int k = 0; k < Keys; ++k) {
            std::array<ui64, 2> key;
            KernelRandomBytes(key.data(), sizeof(key));
            ui32 start = 0;  // aligned, as the process's counter starts anywhere
            KernelRandomBytes(&start, sizeof(start));
            start &= 0x80000000u - Ids;
            const TIdPermutation permute(key, c.Rounds);
            std::vector<ui32> seen(1 << 16);
            ui64 pairs = 0;
            for (ui32 counter = start; counter - start < Ids; ++counter) {
                pairs += seen[(permute(counter) >> 16) ^ (counter & 0xffff)]++;
            }
            over += pairs > Threshold;
            counts += " " + std::to_string(pairs);
        }
        EXPECT_EQ(over < Keys / 2, c.Strong) << c.Rounds << " rounds: pairs of " << Keys << " keys:" << counts;
    }
}
