// Transfer ids: a keyed permutation of a counter, unique and positive, and
// neighbours in the counter far apart in the ids.

#include <cstdlib>
#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/v6/transfer_id.h"

using NPakrel::NPrivate::SipHash24;
using NPakrel::NPrivate::TIdPermutation;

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
