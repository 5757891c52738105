#include "internal/searchers/match_reach.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/searchers/whole.h"

using namespace NSearchers;

namespace {
    struct TReachCase {
        const char* Pattern;
        const char* Text;
        size_t Start;
        size_t Limit;
    };
}  // namespace

TEST(MatchReachTest, LimitTable) {
    const TReachCase cases[] = {
        // Bounded steps stop at their count or at the first byte outside.
        {"ab{2,3}c", "abbbbc", 0, 4},
        {"[0-9a-f]{4}x", "12345x", 0, 4},
        {"[0-9a-f]{4}x", "1234x-", 0, 5},
        // An unbounded step runs over its bytes.
        {"\\.[\\w:%\\-]+\\|", ".aa:bb%cc-dd|ee", 0, 13},
        // A repeated group is one step of all its bytes.
        {"(\\.[\\w]+)*;", ".a.b.c;d", 0, 7},
        {"(?:ab|cd){2}", "abcdab", 0, 4},
        // A group that is not repeated keeps its row of steps.
        {"(x)(y)(z)", "xyzz", 0, 3},
        {"(?i:key)=", "KeY=v", 0, 4},
        {"[^$]{3}", "ab$cd", 0, 2},
        // Perl classes as RE2 has them: \s without the vertical tab.
        {"[^:\\s]+", "a\vb\fc", 0, 3},
        {"\\s+x", " \t\n\r\f\vx", 0, 5},
        // Anchors and word boundaries take nothing.
        {"^\\bab$", "abab", 0, 2},
        // A "{" that starts no repeat is a literal.
        {"a{b", "a{bb", 0, 3},
        {"\\x41\\x{42}", "ABC", 0, 2},
        // The start counts, and the end of the text bounds everything.
        {"a+", "xaaa", 1, 4},
        {"a+", "aaa", 3, 3},
    };
    for (const TReachCase& c : cases) {
        const TMaybe<TMatchReach> reach = TMatchReach::Analyse(c.Pattern);
        ASSERT_TRUE(reach) << c.Pattern;
        EXPECT_EQ(reach->Limit(c.Text, c.Start), c.Limit) << c.Pattern << " over " << c.Text;
    }
}

TEST(MatchReachTest, WhatIsNotUnderstoodGivesNoReach) {
    for (const char* pattern : {"\\pL+", "(?i)abc", "[[:alpha:]]", "\\1", "\\Qa.b\\E", "(ab", "ab)"}) {
        EXPECT_FALSE(TMatchReach::Analyse(pattern)) << pattern;
    }
}

// Every match that starts at a place ends at or before the limit, and a match
// over the text cut at the limit is the match over the whole text.
TEST(MatchReachTest, WindowedMatchEqualsTheWholeMatch) {
    const TString token = TWhole::RewriteSeparators("3\\:\\d{2}\\.(\\.[\\w:%\\-]+)*\\|[\\w\\-]{3}");
    const TVector<TString> patterns = {
        TWhole::BoundaryPairs()[1].Prefix + "(" + token + ")" + TWhole::BoundaryPairs()[1].Suffix,
        TWhole::BoundaryPairs()[2].Prefix + "(" + token + ")" + TWhole::BoundaryPairs()[2].Suffix,
    };
    const TString texts[] = {
        ".3:12..a:b|abc.",           ".3:12..a:b|abc=",        ".3:12..a:b|abc", "%2C3%3A12%2E.x|abc%20",
        ".3:12..a.3:12..b|abc|abc ", ".3:12.|abc.3:12.|abd,x", ".3:12..a:b|ab",  "%2C3%3A12.|abc%3D%20",
    };
    for (const TString& pattern : patterns) {
        const RE2 regex(re2::StringPiece(pattern.data(), pattern.size()), SearcherRe2Options());
        ASSERT_TRUE(regex.ok()) << pattern;
        const TMaybe<TMatchReach> reach = TMatchReach::Analyse(pattern);
        ASSERT_TRUE(reach) << pattern;
        for (const TString& text : texts) {
            const re2::StringPiece whole(text.data(), text.size());
            for (size_t start = 0; start < text.size(); ++start) {
                const size_t limit = reach->Limit(text, start);
                re2::StringPiece full[2];
                re2::StringPiece windowed[2];
                const bool matched = regex.Match(whole, start, text.size(), RE2::ANCHOR_START, full, 2);
                ASSERT_EQ(regex.Match(whole, start, limit, RE2::ANCHOR_START, windowed, 2), matched)
                    << pattern << " at " << start << " of " << text;
                if (matched) {
                    EXPECT_EQ(windowed[0], full[0]) << pattern << " at " << start << " of " << text;
                    EXPECT_EQ(windowed[1], full[1]) << pattern << " at " << start << " of " << text;
                }
            }
        }
    }
}
