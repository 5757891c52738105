/*
 * Checks CEscaped on inputs where the choice of escape depends on the next byte, and that
 * AppendCEscaped keeps the existing text of its output and leaves strings sharing it untouched.
 */
#include "util/string/escape.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace std::string_view_literals;

TEST(CEscaped, EscapesEachByteByWhatFollows) {
    // Inputs are string views so that embedded NUL bytes keep their length; e.g. NUL then '1' must
    // come out as \0001, not \01.
    const struct {
        std::string_view Input;
        std::string_view Expected;
    } cases[] = {
        {"", ""},
        {"plain text 0-9 ~!", "plain text 0-9 ~!"},
        {"back\\slash \"quoted\"", "back\\\\slash \\\"quoted\\\""},
        {"\t\n\r", "\\t\\n\\r"},
        {"\0"sv, "\\0"},
        {"\0"
         "1"sv,
         "\\0001"},
        {"\x01"
         "5",
         "\\0015"},
        {"\x07"
         "8",
         "\\78"},
        {"\x1B"
         "A",
         "\\033A"},
        {"\x1B"
         "G",
         "\\x1BG"},
        {"\x1B"
         "f",
         "\\033f"},
        {"\x0B\x0C\x7F", "\\x0B\\x0C\\x7F"},
        {"\xE9", "\\xE9"},
        {"\xFF"
         "1",
         "\\3771"},
        {"?\?=", "\\x3F?="},
        {"?\?\?", "\\x3F\\x3F?"},
        {"?", "?"},
        {"?!", "?!"},
    };
    for (const auto& c : cases) {
        const TString escaped = CEscaped(TString(c.Input.data(), c.Input.size()));
        EXPECT_EQ(std::string_view(escaped.data(), escaped.size()), c.Expected);
    }
}

TEST(CEscaped, AppendKeepsExistingTextAndLeavesSharersAlone) {
    TString out("prefix:");
    // sharer shares out's block before the append; afterwards it keeps "prefix:" and no longer
    // shares it, so its count is 1.
    const TString sharer = out;
    AppendCEscaped("a\nb", 3, out);
    EXPECT_EQ(out, "prefix:a\\nb");
    EXPECT_EQ(sharer, "prefix:");
    EXPECT_EQ(sharer.RefCount(), 1);
}
