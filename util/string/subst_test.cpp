/*
 * Tests ReplaceAll through a table of texts and through checks on length and block sharing. Cases
 * cover overlapping candidates, a replacement that contains the search text, empty replacements
 * and inputs, and a search text longer than the input. A shorter replacement must shrink s in
 * place, and a longer one must keep a shared s shared when nothing matches. Sharers must never see
 * a change, and an empty search text must change nothing.
 */
#include "util/string/subst.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {
    TString Replaced(const char* text, const char* what, const char* with) {
        TString s(text);
        ReplaceAll(s, what, std::strlen(what), with, std::strlen(with));
        return s;
    }
}  // namespace

TEST(ReplaceAll, ReplacesEveryOccurrenceLeftToRight) {
    const struct {
        const char* Text;
        const char* What;
        const char* With;
        const char* Expected;
    } cases[] = {
        {"std::__1::vector<std::__1::string>", "std::__1::", "std::", "std::vector<std::string>"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "aaa", "aaaa"},
        {"abcabc", "abc", "", ""},
        {"abab", "ab", "xy", "xyxy"},
        {"x.y.z", ".", "::", "x::y::z"},
        {"a-b", "-", "--", "a--b"},
        {"nothing here", "zz", "longer text", "nothing here"},
        {"nothing here", "zz", "z", "nothing here"},
        {"tail", "ail", "AIL", "tAIL"},
        {"", "a", "bb", ""},
        {"", "a", "", ""},
        {"a", "ab", "", "a"},
    };
    // In "aaa" with "aa" → "aaa", the match at 0 is replaced, the search resumes at 2, and the
    // lone "a" is too short to match, giving "aaaa"; "aaaa" with "aa" shows that matches do not
    // overlap.
    for (const auto& c : cases) {
        EXPECT_EQ(Replaced(c.Text, c.What, c.With), c.Expected) << c.Text << " / " << c.What << " / " << c.With;
    }
}

TEST(ReplaceAll, ShorterReplacementShortensInPlace) {
    TString s("std::__1::pair<std::__1::string, int>");
    const size_t before = s.size();
    ReplaceAll(s, "std::__1::", 10, "std::", 5);
    // Two matches each save 10 - 5 bytes, so the string shrinks by 10.
    EXPECT_EQ(s.size(), before - 10);
    EXPECT_EQ(s, "std::pair<std::string, int>");
}

TEST(ReplaceAll, LongerReplacementLeavesSharedStringSharedWhenAbsent) {
    const TString original("no match in this text");
    TString s = original;
    ReplaceAll(s, "xyz", 3, "longer", 6);
    // No match was found, so s still points at original's block.
    EXPECT_EQ(s.data(), original.data());
    EXPECT_EQ(original.RefCount(), 2);
}

TEST(ReplaceAll, ReplacementDoesNotTouchSharers) {
    const TString original("a.b");
    TString shorter = original;
    TString longer = original;
    ReplaceAll(shorter, ".", 1, "", 0);
    ReplaceAll(longer, ".", 1, "::", 2);
    EXPECT_EQ(shorter, "ab");
    EXPECT_EQ(longer, "a::b");
    EXPECT_EQ(original, "a.b");
    // Both copies now own their blocks, leaving original the only holder of its own.
    EXPECT_EQ(original.RefCount(), 1);
}

TEST(ReplaceAll, EmptySearchTextChangesNothing) {
    const TString original("abc");
    TString s = original;
    ReplaceAll(s, "", 0, "x", 1);
    ReplaceAll(s, "", 0, "", 0);
    EXPECT_EQ(s, "abc");
    // An empty search text returns before either way is chosen, so s still shares original's
    // block.
    EXPECT_EQ(s.data(), original.data());
}
