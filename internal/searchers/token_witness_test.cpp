/*
 * Tests pin the token-pattern analysis and the literal scanner using tables of patterns and texts.
 * Each row runs FindTokenWitness, StepsMayStartAt or FixedTokenShape on its own, so rows share no
 * state. A row whose expected alternatives or shape is empty asserts that no result is given at
 * all. The scanner tests plant each needle after 0 to 69 leading bytes and after many near misses,
 * then check the offsets found and that a spent TScanBudget stops the search early.
 */
#include "internal/searchers/token_witness.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/searchers/literal_scanner.h"

using namespace NSearchers;

namespace {
    // One row of the Table test; MinOffset and MaxOffset are checked only when a witness is
    // expected.
    struct TWitnessCase {
        const char* Pattern;
        bool Separators;
        std::vector<std::string> Alternatives;  // empty: no witness
        size_t MinOffset;
        size_t MaxOffset;
    };

    // Converts to std::vector<std::string> so EXPECT_EQ can compare directly with a row's
    // initializer list.
    std::vector<std::string> Strings(const TVector<TString>& texts) {
        return std::vector<std::string>(texts.begin(), texts.end());
    }

    // The set of the bytes of `chars`.
    std::bitset<256> BytesOf(TStringBuf chars) {
        std::bitset<256> bytes;
        for (char ch : chars) {
            // The cast sends bytes above 127 to 128..255; a plain char may be negative there.
            bytes.set(static_cast<unsigned char>(ch));
        }
        return bytes;
    }
}  // namespace

TEST(TokenWitnessTest, Table) {
    // Offsets come from a bounded class run before the literal, as "[a-z0-9]{3,20}" puts "://" at
    // 3 to 20 and "[0-9a-f]{2}" puts "zz" at exactly 2, while "x*" has no bound and gives nothing.
    // With separators on, "3\\:" yields three alternatives; with them off, "a\\|b" stays one
    // literal.
    const TWitnessCase cases[] = {
        {"glpat-[0-9a-zA-Z\\-\\_]{20}", true, {"glpat-"}, 0, 0},
        {"3\\:\\d{10}\\.\\d+", true, {"3:", "3%3A", "3%3a"}, 0, 0},
        {"ey[JKL][A-Za-z0-9\\-_]{13,}", true, {"eyJ", "eyK", "eyL"}, 0, 0},
        {"[a-z0-9]{3,20}://[a-zA-Z0-9_\\-]{3,20}:[^$]", false, {"://"}, 3, 20},
        {"kh0:[A-Za-z0-9_-]{8,}", true, {"kh0:"}, 0, 0},
        {"A[A-Za-z0-9_\\-]{37}[A-Za-z0-9]", true, {"A"}, 0, 0},
        // A literal under a repeat is not part of the run.
        {"ab?c", true, {"a"}, 0, 0},
        {"x*abc", true, {}, 0, 0},
        // Groups end the analysis; alternation at the top level allows no witness.
        {"(ab)cd", true, {}, 0, 0},
        {"abc|def", true, {}, 0, 0},
        {"ab(c|d)", true, {"ab"}, 0, 0},
        {"a\\|b", false, {"a|b"}, 0, 0},
        {"[0-9a-f]{2}zz", true, {"zz"}, 2, 2},
        {"\\bword", true, {}, 0, 0},
    };
    // ASSERT_TRUE returns from the whole test, so rows after the first missing witness go
    // unchecked.
    for (const TWitnessCase& c : cases) {
        const TMaybe<TTokenWitness> witness = FindTokenWitness(c.Pattern, c.Separators);
        if (c.Alternatives.empty()) {
            EXPECT_FALSE(witness) << c.Pattern;
            continue;
        }
        ASSERT_TRUE(witness) << c.Pattern;
        EXPECT_EQ(Strings(witness->Alternatives), c.Alternatives) << c.Pattern;
        EXPECT_EQ(witness->MinOffset, c.MinOffset) << c.Pattern;
        EXPECT_EQ(witness->MaxOffset, c.MaxOffset) << c.Pattern;
    }
}

// Follow is the class right after the literal. "\\d{10}" after "3:" gives the digits with count
// 10, and "kh0:[0-9]+:" counts 1 because "+" promises only one byte.
TEST(TokenWitnessTest, BytesThatFollowTheLiteral) {
    const std::string all;  // every byte: the pattern does not say
    const struct {
        const char* Pattern;
        std::string Follow;
        size_t Count;
    } cases[] = {
        {"3\\:\\d{10}\\.\\d+", "0123456789", 10},
        {"glptt-[0-9a-f]{40}", "0123456789abcdef", 40},
        {"kh0:[0-9]+:", "0123456789", 1},
        // Only a class that every match takes tells.
        {"ab?c", all, 0},
        {"ab[0-9]*c", all, 0},
        {"ab[0-9]{0,3}c", all, 0},
        {"ab(c|d)", all, 0},
        {"kh0:", all, 0},
    };
    for (const auto& c : cases) {
        const TMaybe<TTokenWitness> witness = FindTokenWitness(c.Pattern, true);
        ASSERT_TRUE(witness) << c.Pattern;
        // An empty Follow string in a row stands for the full set, the default of
        // TTokenWitness::Follow.
        const std::bitset<256> expected = c.Follow.empty() ? std::bitset<256>().set() : BytesOf(c.Follow);
        EXPECT_EQ(witness->Follow, expected) << c.Pattern;
        EXPECT_EQ(witness->FollowCount, c.Count) << c.Pattern;
    }
}

TEST(TokenWitnessTest, StepsAfterTheLiteral) {
    // Each step as (bytes, min, max), or its texts for a separator.
    const size_t any = std::numeric_limits<size_t>::max();
    // The literal here is "://", so Then holds "[a-z_]{3,20}", ":", "[^$]", "@" and "[a-z.]{10,}".
    // Step 0 is NextDisjoint because ":" is outside its set, and the last step's open maximum is
    // SIZE_MAX.
    const TMaybe<TTokenWitness> url = FindTokenWitness("[a-z0-9]{3,20}://[a-z_]{3,20}:[^$]@[a-z.]{10,}", false);
    ASSERT_TRUE(url);
    ASSERT_EQ(url->Then.size(), 5u);
    EXPECT_EQ(url->Then[0].Bytes, BytesOf("abcdefghijklmnopqrstuvwxyz_"));
    EXPECT_EQ(url->Then[0].Min, 3u);
    EXPECT_EQ(url->Then[0].Max, 20u);
    EXPECT_TRUE(url->Then[0].NextDisjoint);
    EXPECT_EQ(url->Then[1].Bytes, BytesOf(":"));
    EXPECT_FALSE(url->Then[1].NextDisjoint);  // "[^$]" may begin with ":"
    EXPECT_EQ(url->Then[2].Bytes, ~BytesOf("$"));
    EXPECT_EQ(url->Then[4].Max, any);
    // Separators stand for their texts; a group ends the steps.
    const TMaybe<TTokenWitness> session = FindTokenWitness("3\\:\\d{10}\\.\\d+(a|b)c", true);
    ASSERT_TRUE(session);
    // The literal is "3:" and its encodings, leaving "\\d{10}", the "." texts and "\\d+"; the
    // group after them ends the steps, so there are three.
    ASSERT_EQ(session->Then.size(), 3u);
    EXPECT_EQ(Strings(session->Then[1].Texts), (std::vector<std::string>{".", "%2E", "%2e"}));
    EXPECT_TRUE(session->Then[0].NextDisjoint);
    // "kh0:" gives a witness with nothing after the literal, so Then is empty; the dereference
    // relies on a witness being found.
    EXPECT_FALSE(FindTokenWitness("kh0:", true)->Then.size());
}

TEST(TokenWitnessTest, StepsMayStartAt) {
    const struct {
        const char* Pattern;
        const char* Text;  // the steps are looked for right after "@"
        bool May;
    } cases[] = {
        {"@[a-z]{2,4}:[0-9]", "@ab:1", true},
        {"@[a-z]{2,4}:[0-9]", "@abcd:1", true},
        {"@[a-z]{2,4}:[0-9]", "@abcde:1", false},  // a run longer than allowed
        {"@[a-z]{2,4}:[0-9]", "@a:1", false},
        {"@[a-z]{2,4}:[0-9]", "@ab:", false},      // cut by the end of the text
        {"@[a-z:]{2,4}:[0-9]", "@ab:c:1", true},   // the run can give back its ":"
        {"@[a-z:]{2,4}:[0-9]", "@ab:cd1", false},
        {"@\\d+\\.\\d+", "@12%2E3", true},
        {"@\\d+\\.\\d+", "@12-3", false},
        // A run past the bound is not followed to its end.
        {"@[a-z]+:", "@aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
        {"@[a-z]+:", "@aaaa", false},
        {"@[a-z]{70,}", "@aaaa", false},
        {"@[a-z]{70,}", "@aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
    };
    // Every pattern opens with the literal "@", so its Then holds the rest and position 1 in each
    // text is right after "@".
    for (const auto& c : cases) {
        const TMaybe<TTokenWitness> witness = FindTokenWitness(c.Pattern, true);
        ASSERT_TRUE(witness) << c.Pattern;
        ASSERT_FALSE(witness->Then.empty()) << c.Pattern;
        EXPECT_EQ(StepsMayStartAt(witness->Then, c.Text, 1), c.May) << c.Pattern << " on " << c.Text;
    }
}

TEST(TokenWitnessTest, FixedTokenShapes) {
    // A shape, written one set per place as the bytes it allows.
    struct TCase {
        TStringBuf Pattern;
        bool Separators;
        TVector<TString> Shape;  // empty: the pattern has no fixed shape
    };
    // "\\d{2}?" still gives exactly two digit sets: the "?" after a counted repeat makes it
    // non-greedy, not optional.
    const TCase cases[] = {
        {"ab\\-[xy]{2}", true, {"a", "b", "-", "xy", "xy"}},
        {"k[0-9]_\\d{2}?", true, {"k", "0123456789", "_", "0123456789", "0123456789"}},
        {"a\\.b", false, {"a", ".", "b"}},
        {"a\\.b", true, {}},       // the separator may be percent-encoded
        {"a[xy]{2,3}", true, {}},
        {"ab+", true, {}},
        {"a(b)c", true, {}},
        {"ab|cd", true, {}},
        {"a\\x41", true, {}},      // escapes the analysis does not read
        {"a{1001}", true, {}},
    };
    for (const TCase& c : cases) {
        const TMaybe<TVector<std::bitset<256>>> shape = FixedTokenShape(c.Pattern, c.Separators);
        if (c.Shape.empty()) {
            EXPECT_FALSE(shape) << c.Pattern;
            continue;
        }
        ASSERT_TRUE(shape) << c.Pattern;
        ASSERT_EQ(shape->size(), c.Shape.size()) << c.Pattern;
        for (size_t i = 0; i < c.Shape.size(); ++i) {
            EXPECT_EQ((*shape)[i], BytesOf(c.Shape[i])) << c.Pattern << " at " << i;
        }
    }
}

TEST(LiteralScannerTest, FindsEveryAlternativeAtEveryPosition) {
    const TLiteralScanner scanner({"3:serv:", "3%3Aserv%3A", "3%3aserv%3a"});
    for (const TString& needle : {TString("3:serv:"), TString("3%3Aserv%3A"), TString("3%3aserv%3a")}) {
        for (size_t at = 0; at < 70; ++at) {
            // The text is `at` threes, then ":ser", then the needle, then "3:". The last three
            // plus ":ser" is a near miss of "3:serv:", so the needle itself starts at at + 4. For
            // at 0 that is ":ser3:serv:3:", found at 4.
            TString text = TString(at, '3') + TString(":ser") + needle + "3:";
            TScanBudget budget;
            EXPECT_EQ(scanner.Find(text, 0, budget), at + 4) << text;
        }
    }
}

TEST(LiteralScannerTest, CaseInsensitiveAlternatives) {
    // The second argument makes matching ignore case, so "X-Amz-Signature" is found at 4. A text
    // one byte short of the needle gives npos.
    const TLiteralScanner scanner({"x-amz-signature"}, true);
    TScanBudget budget;
    EXPECT_EQ(scanner.Find("a=1&X-Amz-Signature=abc", 0, budget), 4u);
    EXPECT_EQ(scanner.Find("x-amz-signatur", 0, budget), TStringBuf::npos);
}

TEST(LiteralScannerTest, StopsWhenTheBudgetIsSpent) {
    const TLiteralScanner scanner({"3:serv:"});
    // A thousand copies of "3:ser" each begin the needle and fail at the next byte, and only the
    // final seven bytes hold it.
    const TString nearMisses = [] {
        TString text;
        for (int i = 0; i < 1000; ++i) {
            text += "3:ser";
        }
        return text + "3:serv:";
    }();
    TScanBudget budget;
    const size_t stopped = scanner.Find(nearMisses, 0, budget);
    EXPECT_TRUE(budget.Exhausted);
    // The needle starts at size minus 7, so any smaller result means the scan gave up before
    // reaching it.
    EXPECT_LT(stopped, nearMisses.size() - 7);
    TScanBudget fresh;
    // The last 40 bytes are 33 bytes of near misses followed by the needle, so with a fresh budget
    // the needle is found at 33.
    EXPECT_EQ(scanner.Find(TStringBuf(nearMisses).substr(nearMisses.size() - 40), 0, fresh), 33u);
}
