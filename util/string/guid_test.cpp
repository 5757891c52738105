/*
 * Checks the text form, ordering, hash, emptiness test and randomness of TGUID.
 */
#include "util/string/guid.h"

#include <gtest/gtest.h>

TEST(GuidToString, LowerCaseWordsWithoutLeadingZeros) {
    const struct {
        TGUID Guid;
        const char* Expected;
    } cases[] = {
        {{{0x1, 0xAB, 0x0, 0x10}}, "1-ab-0-10"},
        {{{0, 0, 0, 0}}, "0-0-0-0"},
        {{{0xFFFFFFFF, 0xDEADBEEF, 0x0000C0DE, 0x80000000}}, "ffffffff-deadbeef-c0de-80000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GuidToString(c.Guid), c.Expected);
    }
}

TEST(GuidTest, ComparesWordByWordAndHashesTheWordSum) {
    const TGUID a{{1, 2, 3, 4}};
    const TGUID b{{1, 2, 4, 0}};
    EXPECT_EQ(a, (TGUID{{1, 2, 3, 4}}));
    EXPECT_NE(a, b);
    EXPECT_LT(a, b);  // the third word decides before the fourth
    EXPECT_GT((TGUID{{2, 0, 0, 0}}), b);
    // The words sum to 1 + 2 + 3 + 4 = 10.
    EXPECT_EQ(THash<TGUID>()(a), 10u);
    // The 32-bit sum wraps and is sign-extended.
    EXPECT_EQ(THash<TGUID>()(TGUID{{0x80000000u, 0x7FFFFFFFu, 1, 0}}), 0u);
    // 0x80000000 is negative as i32, so the extension fills the high 32 bits with ones.
    EXPECT_EQ(THash<TGUID>()(TGUID{{0x80000000u, 0, 0, 0}}), 0xFFFFFFFF80000000ull);
    // A default TGUID has all words zero.
    EXPECT_TRUE(TGUID().IsEmpty());
    EXPECT_FALSE(a.IsEmpty());
}

TEST(GuidTest, NewIdsAreRandom) {
    const TGUID first = CreateGuid();
    const TGUID second = CreateGuid();
    EXPECT_NE(first, second);
    EXPECT_FALSE(first.IsEmpty());
    // Words 0 and 2 come from separate calls of NextRandom64.
    EXPECT_NE(first.Words[0], first.Words[2]);
}
