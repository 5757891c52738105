#include "util/generic/hash.h"

#include <gtest/gtest.h>

TEST(THashMap, StringKeysHashWithCityHash64) {
    for (const char* text :
         {"", "abc", "gitlab-token", "a key that is longer than sixty-four bytes, to take the long path"}) {
        const TString key(text);
        EXPECT_EQ(THash<TString>()(key), CityHash64(key.data(), key.size())) << text;
        EXPECT_EQ(THash<TStringBuf>()(TStringBuf(text)), THash<TString>()(key)) << text;
    }
    EXPECT_EQ(THash<TString>()(TString()), 0x9ae16a3b2f90404fULL);
}

TEST(THashMap, FindsStringKeysByValue) {
    THashMap<TString, int> counts;
    ++counts["jwt"];
    ++counts[TString("jwt")];
    ++counts["gitlab"];
    TString shared("jwt");
    TString copy = shared;
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts.at(copy), 2);
    EXPECT_EQ(counts.at("gitlab"), 1);
    EXPECT_EQ(counts.count("url"), 0u);
    static_assert(std::is_same_v<THashMap<TString, int>::hasher, THash<TString>>);
}

TEST(THashMap, OtherKeysUseStdHash) {
    THashMap<int, TString> names{{1, "BrOAuth"}, {2, "BrSession"}};
    EXPECT_EQ(names.at(2), "BrSession");
    EXPECT_EQ(THash<int>()(42), std::hash<int>()(42));
}
