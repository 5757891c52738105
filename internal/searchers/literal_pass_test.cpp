#include "internal/searchers/literal_pass.h"

#include <gtest/gtest.h>

using NSearchers::TLiteralGroup;
using NSearchers::TLiteralHits;
using NSearchers::TLiteralPass;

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
    // A single byte is only looked for, never given places.
    EXPECT_TRUE(hits[2].Dense);
    EXPECT_FALSE(hits[3].Present());
}
