/*
 * Tests StripAsciiSpace on a table of inputs, on sharing the block when nothing is stripped, on
 * copying when something is, and on passing the same string as input and output.
 */
#include "util/string/strip.h"

#include <gtest/gtest.h>

TEST(StripAsciiSpace, RemovesSurroundingWhiteSpaceOnly) {
    const struct {
        const char* Input;
        const char* Expected;
    } cases[] = {
        {"", ""},
        {"value", "value"},
        {" \t\n\v\f\rvalue \r\n", "value"},
        {"  inner  space ", "inner  space"},
        {" \t\r\n ", ""},
        {"\xA0value\xA0", "\xA0value\xA0"},
    };
    // Each case starts from a non-empty out, so a result that failed to replace it would show; the
    // \xA0 case shows that bytes outside ASCII stay.
    for (const auto& c : cases) {
        TString out("previous");
        StripAsciiSpace(TString(c.Input), out);
        EXPECT_EQ(out, c.Expected) << '"' << c.Input << '"';
    }
}

TEST(StripAsciiSpace, SharesTheBlockWhenNothingIsStripped) {
    const TString in("token");
    TString out("previous");
    StripAsciiSpace(in, out);
    EXPECT_EQ(out.data(), in.data());
    // Two references to the block, one from in and one from out.
    EXPECT_EQ(in.RefCount(), 2);
}

TEST(StripAsciiSpace, CopiesWhenSomethingIsStripped) {
    const TString in(" token ");
    TString out;
    StripAsciiSpace(in, out);
    EXPECT_EQ(out, "token");
    EXPECT_NE(out.data(), in.data() + 1);
    // out got its own copy, so in is again the only holder of its block.
    EXPECT_EQ(in.RefCount(), 1);
}

TEST(StripAsciiSpace, WorksInPlace) {
    TString text("  both ");
    StripAsciiSpace(text, text);
    EXPECT_EQ(text, "both");
}
