// The store's search against the straightforward engine kept as reference:
// every finding identical, in order and in every field, with the blocks in
// which the store reads a text of their usual size and of a few bytes, so
// that short texts cross many boundaries.

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/searchers/testing/busy_log.h"
#include "internal/searchers/testing/corpus.h"
#include "internal/searchers/testing/findings.h"
#include "internal/searchers_store/testing/reference.h"

using namespace NSearchersTesting;

namespace {
    constexpr size_t SmallBlock = NSearchers::TLiteralPass::MinBlockSize;
    constexpr size_t UsualBlock = NSearchers::TLiteralPass::DefaultBlockSize;

    const TSearchersStore& SmallBlockStore() {
        static const TSearchersStore store(nullptr, &TSearchersStore::RunSetPass,
                                           &NSearchers::TLiteralPass::PlatformSupported, SmallBlock);
        return store;
    }

    void ExpectSameAsReference(TStringBuf text) {
        const TSearchersStore& store = *SearchersStoreInstance();
        const auto expected = Describe(ReferenceSearch(store, text));
        ASSERT_EQ(Describe(store.Search(text)), expected) << "text of " << text.size() << " bytes: " << text.substr(0, 300);
        ASSERT_EQ(Describe(SmallBlockStore().Search(text)), expected)
            << "in small blocks, text of " << text.size() << " bytes: " << text.substr(0, 300);
    }

    // What to put across boundaries for each sample secret: the secret, a
    // near miss (a byte in its middle that no token takes there) and its
    // head, which holds its literal, alone.
    TVector<TString> BoundaryPieces() {
        TVector<TString> pieces;
        for (const TString& secret : SampleSecrets()) {
            TString miss = secret;
            miss[miss.size() / 2] = '\x01';
            pieces.push_back(secret);
            pieces.push_back(miss);
            pieces.push_back(secret.substr(0, 8));
        }
        return pieces;
    }

    // `piece` between blanks, once for each of `starts` (offsets from a
    // boundary of `block`-byte blocks; negative ones before it), each at the
    // next boundary that the piece before leaves room for.
    TString AtBoundaries(TStringBuf piece, size_t block, const TVector<long>& starts) {
        TString text;
        size_t boundary = block;
        for (long start : starts) {
            while (static_cast<long>(boundary) + start < static_cast<long>(text.size()) + 1) {
                boundary += block;
            }
            text.resize(static_cast<size_t>(static_cast<long>(boundary) + start) - 1, '.');
            text += " ";
            text += piece;
            text += " ";
        }
        return text;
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

TEST(DifferentialTest, SecretsLiteralsAndNearMissesAcrossEveryBoundary) {
    // Small blocks: a boundary before every byte of each piece, and each
    // piece just before and just after a boundary.
    for (const TString& piece : BoundaryPieces()) {
        TVector<long> starts;
        for (long start = -static_cast<long>(piece.size()) - 40; start <= 40; ++start) {
            starts.push_back(start);
        }
        ExpectSameAsReference(AtBoundaries(piece, SmallBlock, starts));
    }
    // Blocks of the usual size: the boundary right before and after each
    // secret, and after its first, second, third and last bytes.
    for (const TString& secret : SampleSecrets()) {
        const long size = static_cast<long>(secret.size());
        ExpectSameAsReference(AtBoundaries(secret, UsualBlock, {0, -1, -2, -3, 1 - size, -size}));
    }
}

namespace {
    TVector<bool> DenseGroups(const NSearchers::TLiteralPass& pass, TStringBuf text) {
        TVector<bool> dense;
        for (const NSearchers::TLiteralHits& group : pass.Scan(text)) {
            dense.push_back(group.Dense);
        }
        return dense;
    }
}  // namespace

TEST(DifferentialTest, DenseTexts) {
    // A text can hold so many places that the first group to pass the share
    // of the text kept for places stops keeping them, and its searchers
    // look for the literal themselves. Here two groups each fill most of
    // that share: the places of the OAuth tokens that start with "1%2E"
    // (found by the literal engine) in the first blocks, and those of the
    // ones that start with "2." (found by a vector loop) in the last. Read
    // in one block, the vector loop's places come first; read block by
    // block, the first blocks' do, and the other group turns dense. The
    // findings stay the same, with secrets of every kind around.
    TString secrets;
    for (const TString& secret : SampleSecrets()) {
        secrets += " " + secret + " ";
    }
    const auto repeated = [](TStringBuf unit, size_t times) {
        TString run;
        for (size_t i = 0; i < times; ++i) {
            run += unit;
        }
        return run;
    };
    const size_t size = 4 * UsualBlock;
    const size_t most = (size / 8 + 1024) * 6 / 10;
    TString text = secrets + repeated("1%2E", most) + secrets;
    text.resize(size - 2 * most - secrets.size() - 1, '.');
    text += " " + repeated("2.", most) + secrets;
    ASSERT_EQ(text.size(), size);

    const TVector<NSearchers::TLiteralGroup>& groups = SearchersStoreInstance()->LiteralGroups();
    const TVector<bool> inBlocks = DenseGroups(NSearchers::TLiteralPass(groups), text);
    const TVector<bool> inOne = DenseGroups(NSearchers::TLiteralPass(groups, text.size()), text);
    ASSERT_EQ(std::count(inBlocks.begin(), inBlocks.end(), true), 1);
    ASSERT_EQ(std::count(inOne.begin(), inOne.end(), true), 1);
    ASSERT_NE(inBlocks, inOne);
    ExpectSameAsReference(text);

    // One group dense by itself, before or after secrets of its own kind,
    // and both.
    const TString oauth = SampleSecrets()[4];
    ASSERT_TRUE(oauth.StartsWith("1."));
    for (const TString& dense : {repeated("1.", 64 << 10), repeated("1%2E", 32 << 10),
                                 repeated("2.", 64 << 10) + " " + repeated("1.", 64 << 10)}) {
        ExpectSameAsReference(secrets + dense + " " + oauth + secrets);
        ExpectSameAsReference(dense + " " + oauth + " " + dense);
    }
}
