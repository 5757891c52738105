#include "internal/searchers/literal_pass.h"

#include <gtest/gtest.h>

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
