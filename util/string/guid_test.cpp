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
