#include "internal/searchers/secret_match.h"
#include "internal/searchers/compiled_pattern.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "internal/searchers/secret_types.h"

static_assert(!std::is_copy_constructible_v<NSearchers::TCompiledPattern>);
static_assert(std::is_nothrow_move_constructible_v<NSearchers::TCompiledPattern>);

TEST(CompiledPatternTest, EntriesKeepTheirExpressionWhenTheListGrows) {
    std::vector<NSearchers::TCompiledPattern> compiled;
    const char* const patterns[] = {"a+", "b{2}", "[0-9]{3}", "x|y"};
    for (size_t i = 0; i < std::size(patterns); ++i) {
        compiled.push_back({i / 2, std::make_unique<re2::RE2>(patterns[i])});
    }
    const char* const matching[] = {"aaa", "bb", "123", "y"};
    for (size_t i = 0; i < compiled.size(); ++i) {
        EXPECT_EQ(compiled[i].PatternId, i / 2);
        ASSERT_TRUE(compiled[i].Regexp->ok()) << patterns[i];
        EXPECT_EQ(compiled[i].Regexp->pattern(), patterns[i]);
        EXPECT_TRUE(re2::RE2::FullMatch(matching[i], *compiled[i].Regexp)) << patterns[i];
    }
}

TEST(SecretMatchTest, FindingsAreEqualOnlyWhenEveryFieldIs) {
    const ui32 gitlab = static_cast<ui32>(ESecretType::Gitlab);
    const NSearchers::TSecretMatch base{gitlab, "glpat-x.y", {4, 11}, {10, 5}};
    struct TCase {
        NSearchers::TSecretMatch Other;
        bool Equal;
    };
    const TCase cases[] = {
        {{gitlab, "glpat-x.y", {4, 11}, {10, 5}}, true},
        {{static_cast<ui32>(ESecretType::JwtToken), "glpat-x.y", {4, 11}, {10, 5}}, false},
        {{gitlab, "glpat-x%2Ey", {4, 11}, {10, 5}}, false},
        {{gitlab, "glpat-x.y", {5, 11}, {10, 5}}, false},
        {{gitlab, "glpat-x.y", {4, 10}, {10, 5}}, false},
        {{gitlab, "glpat-x.y", {4, 11}, {9, 5}}, false},
        {{gitlab, "glpat-x.y", {4, 11}, {10, 6}}, false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(base == c.Other, c.Equal) << c.Other.Secret << " " << c.Other.SecretPos.From;
    }
}
