#include "library/cpp/http/io/headers.h"

#include <gtest/gtest.h>

#include "library/cpp/http/io/exceptions.h"
#include "util/stream/mem.h"

TEST(HttpHeaderFieldTest, SplitsAtTheFirstColon) {
    struct TCase {
        TStringBuf Line, Name, Value;
    };
    const TCase cases[] = {
        {"Host: a:80", "Host", "a:80"},
        {"Host :  a \t", "Host ", "a"},
        {": v", "", "v"},
        {"X-Empty:", "X-Empty", ""},
        {"X:\r\n v \r", "X", "v"},
    };
    for (const TCase& c : cases) {
        THttpHeaderField field(c.Line);
        EXPECT_EQ(field.Name(), c.Name);
        EXPECT_EQ(field.Value(), c.Value);
    }
    EXPECT_EQ(THttpHeaderField("Host: a").ToString(), "Host: a");
}

TEST(HttpHeaderFieldTest, RefusesALineWithoutColon) {
    struct TCase {
        TStringBuf Line, Text;
    };
    const TCase cases[] = {
        {"", "library/cpp/http/io/headers:19: can not parse http header(\"\")"},
        {"no colon\t", "library/cpp/http/io/headers:19: can not parse http header(\"no colon\\t\")"},
    };
    for (const TCase& c : cases) {
        try {
            THttpHeaderField field(c.Line);
            ADD_FAILURE() << c.Line;
        } catch (const THttpParseException& exc) {
            EXPECT_EQ(TStringBuf(exc.what()), c.Text);
        }
    }
}

TEST(HttpHeaderListTest, LoadsABlockAndStopsAtItsEnd) {
    TMemoryInput in(TStringBuf("A: 1\r\n\tcont\r\nB:2\r\n\r\nbody"));
    THttpHeaderList headers(&in);
    ASSERT_EQ(headers.Count(), 2u);
    EXPECT_EQ(headers[0].Name(), "A");
    EXPECT_EQ(headers[0].Value(), "1\tcont");
    EXPECT_EQ(headers[1].Name(), "B");
    EXPECT_EQ(headers[1].Value(), "2");
    EXPECT_EQ(in.ReadAll(), "body");
}

TEST(HttpHeaderListTest, LoadsToTheEndOfTheStream) {
    struct TCase {
        TStringBuf Text;
        size_t Count;
    };
    const TCase cases[] = {{"", 0}, {"A: 1", 1}, {"A: 1\nB: 2\n", 2}, {"\r\nA: 1", 0}};
    for (const TCase& c : cases) {
        TMemoryInput in(c.Text);
        EXPECT_EQ(THttpHeaderList(&in).Count(), c.Count) << c.Text;
    }
}

TEST(HttpHeaderListTest, RefusesABlockOverItsBudget) {
    const TString block = TString("A: ") + TString(100, 'x') + "\r\n\r\n";
    TMemoryInput fits(block.View());
    EXPECT_EQ(THttpHeaderList(&fits, block.size()).Count(), 1u);
    TMemoryInput over(block.View());
    EXPECT_THROW((THttpHeaderList{&over, block.size() - 1}), THttpParseException);
    TMemoryInput bad(TStringBuf("A: 1\nno colon\n\n"));
    EXPECT_THROW(THttpHeaderList{&bad}, THttpParseException);
}
