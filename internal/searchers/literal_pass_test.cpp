#include "internal/searchers/literal_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using NSearchers::TLiteralGroup;
using NSearchers::TLiteralHits;
using NSearchers::TLiteralPass;
using NSearchers::TTokenWitness;

TEST(TLiteralPassTest, FindsEveryStartOfEveryGroup) {
    const TLiteralPass pass({{{"3:", "3%3A"}, false}, {{"x-amz"}, true}, {{"aa"}, false}, {{"absent"}, false}});
    // Overlapping places, alternatives of different lengths and either case.
    const TVector<TLiteralHits> hits = pass.Scan("3%3A3:3: X-AMZ x-amz-s aaa");
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0].Starts, (TVector<ui32>{0, 4, 6}));
    EXPECT_EQ(hits[1].Starts, (TVector<ui32>{9, 15}));
    EXPECT_EQ(hits[2].Starts, (TVector<ui32>{23, 24}));
    EXPECT_FALSE(hits[3].Present());
    for (const TLiteralHits& group : hits) {
        EXPECT_FALSE(group.Dense);
    }
}

TEST(TLiteralPassTest, EmptyTextAndNoGroups) {
    const TLiteralPass pass({{{"glpat-"}, false}});
    EXPECT_FALSE(pass.Scan("").at(0).Present());
    EXPECT_TRUE(TLiteralPass({}).Scan("glpat-").empty());
}

TEST(TLiteralPassTest, TextDenseWithALiteralKeepsNoPlaces) {
    // Memory for places stays a small share of the text: past it the group
    // is only marked present, and the others are still recorded.
    const TLiteralPass pass({{{"AA"}, false}, {{"glpat-"}, false}, {{"A"}, false}, {{"z"}, false}});
    const TString text = TString(1 << 20, 'A') + " glpat-";
    const TVector<TLiteralHits> hits = pass.Scan(text);
    EXPECT_TRUE(hits[0].Dense);
    EXPECT_TRUE(hits[0].Present());
    EXPECT_TRUE(hits[0].Starts.empty());
    EXPECT_EQ(hits[1].Starts, (TVector<ui32>{static_cast<ui32>(text.size() - 6)}));
    // So does a single byte that fills the text.
    EXPECT_TRUE(hits[2].Dense);
    EXPECT_TRUE(hits[2].Starts.empty());
    EXPECT_FALSE(hits[3].Present());
}

TEST(TLiteralPassTest, SingleByteGroupsGetEveryPlace) {
    // Places in whole vector blocks and in the bytes after the last block.
    const TLiteralPass pass({{{"A"}, false}, {{"glpat-"}, false}, {{"z"}, false}});
    TString text(100, '.');
    const TVector<ui32> places = {0, 15, 16, 31, 32, 63, 64, 70, 99};
    for (ui32 place : places) {
        text[place] = 'A';
    }
    text = text.substr(0, 40) + "glpat-" + text.substr(46);
    const TVector<TLiteralHits> hits = pass.Scan(text);
    EXPECT_EQ(hits[0].Starts, places);
    EXPECT_FALSE(hits[0].Dense);
    EXPECT_EQ(hits[1].Starts, (TVector<ui32>{40}));
    EXPECT_FALSE(hits[2].Present());
    EXPECT_FALSE(pass.Scan(TString(100, 'a')).at(0).Present());
}

TEST(TLiteralPassTest, GroupsKeepOnlyThePlacesTheyAccept) {
    const auto afterBlank = [](TStringBuf text, size_t place) { return place == 0 || text[place - 1] == ' '; };
    const TLiteralPass pass({{{"A"}, false, afterBlank}, {{"kv_"}, false, afterBlank}, {{"kv_"}, false}});
    const TString text = "A kv_A xkv_ xA kv_kv_";
    const TVector<TLiteralHits> hits = pass.Scan(text);
    EXPECT_EQ(hits[0].Starts, (TVector<ui32>{0}));
    EXPECT_EQ(hits[1].Starts, (TVector<ui32>{2, 15}));
    EXPECT_EQ(hits[2].Starts, (TVector<ui32>{2, 8, 15, 18}));
    // Places that are all refused leave the group absent.
    EXPECT_FALSE(pass.Scan("xA xkv_").at(0).Present());
    EXPECT_FALSE(pass.Scan("xA xkv_").at(1).Present());
}

TEST(TLiteralPassTest, GroupsKeepOnlyPlacesFollowedByTheirSteps) {
    const TMaybe<TTokenWitness> witness = NSearchers::FindTokenWitness("://[a-z]{3,20}:[a-z]{3}@", false);
    ASSERT_TRUE(witness);
    const TLiteralPass pass({{witness->Alternatives, false, nullptr, false, witness->Then}, {{"://"}, false}});
    const TString text = "https://host/ ftp://usr:pwd@host a://b:ccc@ x://usr:pwd";
    const TVector<TLiteralHits> hits = pass.Scan(text);
    EXPECT_EQ(hits[0].Starts, (TVector<ui32>{17}));
    EXPECT_TRUE(hits[0].Followed);
    EXPECT_EQ(hits[1].Starts, (TVector<ui32>{5, 17, 34, 45}));
    EXPECT_FALSE(hits[1].Followed);
}

TEST(TLiteralPassTest, LoopAfterNonAlnumKeepsWhatKeepsKeeps) {
    // The flag only spares asking: the places kept are the same with it.
    const auto opens = [](TStringBuf text, size_t place) {
        return place == 0 || text[place - 1] == ' ' || text[place - 1] == '=' || (place >= 3 && text[place - 3] == '%');
    };
    TString text = "1.2 a1.2 =2.x %3A1.5 %2E2.";
    for (int i = 0; i < 40; ++i) {
        text += " 1.2.3 x1.2 A y=A %41A 3:1 q3:";
    }
    text += "1.";
    const TLiteralPass plain({{{"1.", "2.", "3:"}, false, opens}, {{"A"}, false, opens}});
    const TLiteralPass flagged({{{"1.", "2.", "3:"}, false, opens, true}, {{"A"}, false, opens, true}});
    const TVector<TLiteralHits> expected = plain.Scan(text);
    const TVector<TLiteralHits> actual = flagged.Scan(text);
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t group = 0; group < expected.size(); ++group) {
        EXPECT_GT(expected[group].Starts.size(), 80u);
        EXPECT_EQ(actual[group].Starts, expected[group].Starts) << group;
    }
    EXPECT_EQ(flagged.Scan("1.").at(0).Starts, (TVector<ui32>{0}));
    EXPECT_EQ(flagged.Scan("A").at(1).Starts, (TVector<ui32>{0}));
}

namespace {
    bool AfterBlank(TStringBuf text, size_t place) {
        return place == 0 || text[place - 1] == ' ' || (place >= 3 && text[place - 3] == '%');
    }

    // Groups of every kind the pass looks for: two-byte alternatives beside
    // longer ones, one byte, two bytes with the plain loop, a long one in
    // any case, and a literal whose places are kept only when its steps
    // follow.
    TVector<NSearchers::TLiteralGroup> BoundaryGroups() {
        const TMaybe<TTokenWitness> url = NSearchers::FindTokenWitness("://[a-z]{3,20}:[a-z]{3}@", false);
        return {
            {{"3:", "3%3A"}, false, &AfterBlank, true},
            {{"A"}, false, &AfterBlank, true},
            {{"1.", "2."}, false},
            {{"x-amz-signature"}, true},
            {{"glpat-", "glptt-"}, false},
            {url->Alternatives, false, nullptr, false, url->Then},
        };
    }

    // Each literal after a blank, one per block, at each distance up to 47
    // bytes before a block boundary: cut by it after each of its bytes (as a
    // block's last bytes, starting in a block and ending in the next), at a
    // block's start, and in the bytes that a vector loop leaves at the end
    // of a block.
    TString AcrossBoundaries(size_t blockSize) {
        const TString literals[] = {"3:", "3%3A", "A", "1.", "2.", "X-Amz-Signature", "glptt-", "://abc:def@"};
        TString text;
        size_t block = 1;
        for (const TString& literal : literals) {
            for (size_t before = 0; before < 48; ++before, ++block) {
                text.resize(block * blockSize - before - 1, '.');
                text += " " + literal;
            }
        }
        text.resize(text.size() + blockSize / 2, '.');
        return text;
    }

    void ExpectSameHits(const TVector<TLiteralHits>& actual, const TVector<TLiteralHits>& expected, TStringBuf what) {
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t group = 0; group < expected.size(); ++group) {
            EXPECT_EQ(actual[group].Starts, expected[group].Starts) << what << ", group " << group;
            EXPECT_EQ(actual[group].Dense, expected[group].Dense) << what << ", group " << group;
        }
    }
}  // namespace

TEST(TLiteralPassTest, BlocksFindWhatOneBlockFinds) {
    const TVector<NSearchers::TLiteralGroup> groups = BoundaryGroups();
    for (size_t blockSize : {64, 100, 128, 4096}) {
        const TLiteralPass blocks(groups, blockSize);
        const TString text = AcrossBoundaries(blockSize);
        const TLiteralPass whole(groups, text.size());
        const TVector<TLiteralHits> expected = whole.Scan(text);
        for (const TLiteralHits& group : expected) {
            EXPECT_GT(group.Starts.size(), 1u) << blockSize;
        }
        ExpectSameHits(blocks.Scan(text), expected, "blocks of " + std::to_string(blockSize));
        // Every start of the text, so that the edges meet each block's phase.
        for (size_t from : {1, 2, 3, 31, 33}) {
            const TStringBuf rest = TStringBuf(text).substr(from);
            ExpectSameHits(blocks.Scan(rest), whole.Scan(rest), "from " + std::to_string(from));
        }
    }
}

namespace {
    // Walks the blocks of a scan of 64-byte blocks over texts with places at
    // every distance from a boundary.
    void ExpectPlacesKnownBeforeHorizon(const TVector<NSearchers::TLiteralGroup>& groups) {
        const TLiteralPass pass(groups, 64);
        for (const TString& text : {AcrossBoundaries(64), TString(), TString("3:"), TString(64, ' ') + "A"}) {
            const TVector<TLiteralHits> all = pass.Scan(text);
            TLiteralPass::TScan scan(pass, text);
            size_t blocks = 0;
            size_t horizon = 0;
            while (scan.Next()) {
                // The blocks follow each other and cover the text.
                EXPECT_EQ(scan.From(), blocks * 64);
                EXPECT_EQ(scan.To(), std::min(text.size(), scan.From() + 64));
                EXPECT_GE(scan.Horizon(), horizon);
                horizon = scan.Horizon();
                const auto known = [horizon](const TVector<ui32>& places) {
                    return TVector<ui32>(places.begin(), std::lower_bound(places.begin(), places.end(), horizon));
                };
                for (size_t group = 0; group < groups.size(); ++group) {
                    const TVector<ui32>& starts = scan.Hits()[group].Starts;
                    EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
                    EXPECT_EQ(known(starts), known(all[group].Starts)) << "group " << group << " at " << horizon;
                }
                ++blocks;
            }
            EXPECT_EQ(blocks, std::max<size_t>(1, (text.size() + 63) / 64));
            EXPECT_GE(horizon, text.size());
            EXPECT_FALSE(scan.Next());
        }
    }
}  // namespace

TEST(TLiteralPassTest, ScanKnowsEveryPlaceBeforeItsHorizon) {
    // With the short literals' loops, and with long literals alone, whose
    // places the loops' lag would hide.
    const TVector<NSearchers::TLiteralGroup> all = BoundaryGroups();
    const TVector<NSearchers::TLiteralGroup> longOnly(all.begin() + 3, all.end());
    for (const TVector<NSearchers::TLiteralGroup>& groups : {all, longOnly}) {
        ExpectPlacesKnownBeforeHorizon(groups);
    }
}
