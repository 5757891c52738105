// The store's search against the straightforward engine kept as reference:
// every finding identical, in order and in every field.

#include <gtest/gtest.h>

#include "internal/searchers/testing/busy_log.h"
#include "internal/searchers/testing/corpus.h"
#include "internal/searchers/testing/findings.h"
#include "internal/searchers_store/testing/reference.h"

using namespace NSearchersTesting;

namespace {
    void ExpectSameAsReference(TStringBuf text) {
        const TSearchersStore& store = *SearchersStoreInstance();
        const auto expected = Describe(ReferenceSearch(store, text));
        const auto actual = Describe(store.Search(text));
        ASSERT_EQ(actual, expected) << "text of " << text.size() << " bytes: " << text.substr(0, 300);
    }
}  // namespace

TEST(DifferentialTest, BenchmarkTexts) {
    ExpectSameAsReference(LogLikeText(2 << 20, 10 << 10));
    ExpectSameAsReference(SecretOnEveryLine(512 << 10));
    ExpectSameAsReference(ShortLogLine(true));
    ExpectSameAsReference(ShortLogLine(false));
    for (ui64 seed = 1; seed <= 3; ++seed) {
        ExpectSameAsReference(BusyLog(seed, 1 << 20));
    }
}

TEST(DifferentialTest, BusyLogFindsWhatItPlanted) {
    // Near misses stay misses and every planted secret is one finding.
    size_t planted = 0;
    const TString text = BusyLog(5, 2 << 20, &planted);
    EXPECT_GT(planted, 150u);
    EXPECT_EQ(SearchersStoreInstance()->Search(text).size(), planted);
    EXPECT_EQ(BusyLog(5, 2 << 20), text);
    EXPECT_NE(BusyLog(6, 2 << 20), text);
}

TEST(DifferentialTest, TokensWhereTheyMayAndMayNotStart) {
    // At the start, after the blank that ended a match at the start, after
    // each kind of boundary, and glued to a word.
    for (const TString& secret : SampleSecrets()) {
        for (const TString& text : {secret, secret + "\t" + secret + " " + secret, "x" + secret + "\\" + secret,
                                    "%22" + secret + "%22 =" + secret, "a%2" + secret, secret + "%0A" + secret}) {
            ExpectSameAsReference(text);
        }
    }
}

TEST(DifferentialTest, AdversarialTexts) {
    for (const TString& text : AdversarialTexts(256 << 10)) {
        ExpectSameAsReference(text);
    }
}

TEST(DifferentialTest, RepeatedShapes) {
    for (const TRepeatedShape& shape : RepeatedShapes()) {
        ExpectSameAsReference(Repeated(shape, 64 << 10));
        // Every cut of a few units, so that the tail meets each phase of the unit.
        const TString few = Repeated(shape, 4 * shape.Unit.size());
        for (size_t cut = few.size() - shape.Tail.size() - shape.Unit.size(); cut < few.size(); ++cut) {
            ExpectSameAsReference(TStringBuf(few).substr(cut - shape.Unit.size()));
        }
    }
}

TEST(DifferentialTest, RandomPieces) {
    for (ui64 seed = 1; seed <= 3000; ++seed) {
        ExpectSameAsReference(RandomPieces(seed));
    }
}

TEST(DifferentialTest, RandomPiecesOnEveryLine) {
    // Long texts, so that the matches of one expression follow each other.
    for (ui64 seed = 1; seed <= 20; ++seed) {
        TString text;
        for (ui64 line = 0; line < 200; ++line) {
            text += RandomPieces(seed * 1000 + line, 6) + "\n";
        }
        ExpectSameAsReference(text);
    }
}

TEST(DifferentialTest, FoundByFuzzing) {
    // Two GitLab tokens in URLs, the second broken by a control byte and a NUL.
    ExpectSameAsReference(TStringBuf(
        "git clone https://oaUth2:glpat-Ab3dE-gH1jK_mN0pQrSt@gitmab.example.com/gone "
        "https://oaUth2:glpav-Ab3dE-gH\x0b\0K_mN0pQrSt@gitlab.example.com/grroup/repo.git",
        152));
}
