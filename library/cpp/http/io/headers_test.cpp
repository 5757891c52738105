/*
 * Tests THttpHeaderField and THttpHeaderList. A field line splits at its first colon, and only the
 * value is trimmed. A line without a colon throws THttpParseException. Load reads fields up to the
 * empty line and returns whether it found that line. A byte budget caps how much a block may take.
 */
#include "library/cpp/http/io/headers.h"

#include <gtest/gtest.h>

#include "library/cpp/http/io/exceptions.h"
#include "util/stream/mem.h"

TEST(HttpHeaderFieldTest, SplitsAtTheFirstColon) {
    struct TCase {
        TStringBuf Line, Name, Value;
    };
    // Only the value is trimmed: "Host :  a \t" keeps the blank in its name "Host " and gives the
    // value "a". Line-end bytes around a value are trimmed too, so "X:\r\n v \r" gives "v". An
    // empty name or an empty value is accepted.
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
    // ToString rejoins the name and the value with a colon and one blank.
    EXPECT_EQ(THttpHeaderField("Host: a").ToString(), "Host: a");
}

TEST(HttpHeaderFieldTest, RefusesALineWithoutColon) {
    struct TCase {
        TStringBuf Line, Text;
    };
    // The whole failure text is compared, so it must quote the line escaped: the tab after "no
    // colon" shows as \t inside the quotes.
    const TCase cases[] = {
        {"", "library/cpp/http/io/headers:19: can not parse http header(\"\")"},
        {"no colon\t", "library/cpp/http/io/headers:19: can not parse http header(\"no colon\\t\")"},
    };
    for (const TCase& c : cases) {
        try {
            THttpHeaderField field(c.Line);
            // Reached only when the constructor did not throw, which fails the case.
            ADD_FAILURE() << c.Line;
        } catch (const THttpParseException& exc) {
            EXPECT_EQ(TStringBuf(exc.what()), c.Text);
        }
    }
}

TEST(HttpHeaderListTest, LoadsABlockAndStopsAtItsEnd) {
    // The line that starts with a tab folds into the value of A. Load stops right after the empty
    // line and leaves "body" unread in the stream.
    TMemoryInput in(TStringBuf("A: 1\r\n\tcont\r\nB:2\r\n\r\nbody"));
    THttpHeaderList headers;
    EXPECT_TRUE(headers.Load(&in));
    ASSERT_EQ(headers.Count(), 2u);
    EXPECT_EQ(headers[0].Name(), "A");
    EXPECT_EQ(headers[0].Value(), "1\tcont");
    EXPECT_EQ(headers[1].Name(), "B");
    EXPECT_EQ(headers[1].Value(), "2");
    EXPECT_EQ(in.ReadAll(), "body");
}

// A block that the stream ends before its empty line keeps its fields, and
// Load says that the block is cut.
TEST(HttpHeaderListTest, LoadsToTheEndOfTheStream) {
    struct TCase {
        TStringBuf Text;
        size_t Count;
        bool Ended;
    };
    // Each row gives the text, the fields kept and what Load returns. A leading empty line ends
    // the block at once with no fields and true. A block whose empty line never comes keeps its
    // fields and returns false.
    const TCase cases[] = {{"", 0, false},          {"A: 1", 1, false},   {"A: 1\nB: 2\n", 2, false},
                           {"\r\nA: 1", 0, true},    {"A: 1\n\n", 1, true}, {"A: 1\r\n\r", 0, false}};
    for (const TCase& c : cases) {
        TMemoryInput in(c.Text);
        THttpHeaderList headers;
        bool ended = false;
        try {
            ended = headers.Load(&in);
        } catch (const THttpParseException&) {
            // A CR that the end of the stream cut from its LF is a bare CR.
        }
        EXPECT_EQ(headers.Count(), c.Count) << c.Text;
        EXPECT_EQ(ended, c.Ended) << c.Text;
    }
}

// Every reader of a header block takes its fields by the same rules.
TEST(HttpHeaderListTest, LoadRefusesFieldsTheReadersRefuse) {
    // The THttpHeaderList constructor loads and checks each field. The NUL row gives its length
    // explicitly, so the NUL stays inside the text.
    const struct {
        TStringBuf Text;
        TStringBuf Error;
    } cases[] = {
        {"A: 1\nX Y: 2\n\n", "bad http header name"},
        {"A: 1\n(x): 2\n\n", "bad http header name"},
        {TStringBuf("A: a\0b\n\n", 8), "NUL in http header value"},
        {"A: 1\nno colon\n\n", "headers:19: can not parse http header(\"no colon\")"},
    };
    for (const auto& c : cases) {
        TMemoryInput in(c.Text);
        try {
            THttpHeaderList headers(&in);
            ADD_FAILURE() << c.Text;
        } catch (const THttpParseException& exc) {
            EXPECT_TRUE(TStringBuf(exc.what()).Contains(c.Error)) << exc.what();
        }
    }
}

TEST(HttpHeaderListTest, RefusesABlockOverItsBudget) {
    // The block is 3 + 100 + 4 = 107 bytes, so a budget of 107 fits and a budget of 106 throws.
    const TString block = TString("A: ") + TString(100, 'x') + "\r\n\r\n";
    TMemoryInput fits(block.View());
    EXPECT_EQ(THttpHeaderList(&fits, block.size()).Count(), 1u);
    TMemoryInput over(block.View());
    EXPECT_THROW((THttpHeaderList{&over, block.size() - 1}), THttpParseException);
}
