/*
 * Checks TRndGen against std::mt19937 and std::mt19937_64 from the default seed, against the
 * published init_by_array outputs, and that key words beyond the state size change the outputs.
 */
#include "util/random/mersenne.h"

#include <gtest/gtest.h>

#include <random>

TEST(MersenneTest, UnseededGeneratorsStartFromTheStandardSeed) {
    TRndGen<ui32> gen32;
    TRndGen<ui64> gen64;
    // 625 and 313 are N + 1, the unseeded mark that makes the first GenRand seed with the standard
    // default.
    EXPECT_EQ(gen32.Index, 625);
    EXPECT_EQ(gen64.Index, 313);
    std::mt19937 std32;
    std::mt19937_64 std64;
    ui32 last32 = 0;
    ui64 last64 = 0;
    for (int i = 0; i < 10000; ++i) {
        last32 = gen32.GenRand();
        last64 = gen64.GenRand();
        ASSERT_EQ(last32, std32()) << i;
        ASSERT_EQ(last64, std64()) << i;
    }
    // The values the C++ standard lists for the 10000th output.
    EXPECT_EQ(last32, 4123659995u);
    EXPECT_EQ(last64, 9981545732273789042ull);
}

TEST(MersenneTest, InitByArrayGivesThePublishedOutputs) {
    const ui32 key32[] = {0x123, 0x234, 0x345, 0x456};
    TRndGen<ui32> gen32;
    gen32.InitByArray(key32, 4);
    // InitByArray leaves Index at N, so the first GenRand twists the state before reading it.
    EXPECT_EQ(gen32.Index, 624);
    for (ui32 expected : {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u}) {
        EXPECT_EQ(gen32.GenRand(), expected);
    }

    const ui64 key64[] = {0x12345, 0x23456, 0x34567, 0x45678};
    TRndGen<ui64> gen64;
    gen64.InitByArray(key64, 4);
    EXPECT_EQ(gen64.Index, 312);
    for (ui64 expected : {7266447313870364031ull, 4946485549665804864ull, 16945909448695747420ull,
                          16394063075524226720ull, 4873882236456199058ull}) {
        EXPECT_EQ(gen64.GenRand(), expected);
    }
}

TEST(MersenneTest, KeysLongerThanTheStateAreMixedInWhole) {
    ui64 key[400];
    for (ui64 i = 0; i < 400; ++i) {
        key[i] = i * 0x9E3779B97F4A7C15ULL;
    }
    TRndGen<ui64> full;
    full.InitByArray(key, 400);
    TRndGen<ui64> cut;
    // 312 is N for ui64; the full key runs the first pass 400 steps instead of 312, so the 88
    // extra words change the state.
    cut.InitByArray(key, 312);
    EXPECT_NE(full.GenRand(), cut.GenRand());
}
