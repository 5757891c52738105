/*
 * Checks the request line splitter: lines with doubled or leading blanks still split into three
 * parts, and lines with fewer than two separating blanks throw kexception whose text is the exact
 * location and quoted line.
 */
#include "library/cpp/http/misc/parsed_request.h"

#include <gtest/gtest.h>

#include "util/generic/exception.h"

TEST(ParsedRequestLineTest, SplitsThreeParts) {
    struct TCase {
        TStringBuf Line, Method, Request, Proto;
    };
    // The third case shows that only the space before the protocol is skipped: "HTTP/1.0 extra "
    // keeps its extra word and trailing blank.
    const TCase cases[] = {
        {"GET /a?b HTTP/1.1", "GET", "/a?b", "HTTP/1.1"},
        {"GET  /a?b  HTTP/1.1", "GET", "/a?b", "HTTP/1.1"},
        {"  POST /x HTTP/1.0 extra ", "POST", "/x", "HTTP/1.0 extra "},
    };
    for (const TCase& c : cases) {
        TParsedRequestLine parsed(c.Line);
        EXPECT_EQ(parsed.Method, c.Method) << c.Line;
        EXPECT_EQ(parsed.Request, c.Request) << c.Line;
        EXPECT_EQ(parsed.Proto, c.Proto) << c.Line;
    }
}

TEST(ParsedRequestLineTest, RefusesShortLines) {
    struct TCase {
        TStringBuf Line;
        TStringBuf Text;
    };
    // "GET" has no blank at all and fails the first check. "GET  " has a blank after the method
    // but nothing left once space is skipped, so it fails the second check just as "GET /a" does.
    const TCase cases[] = {
        {"", "library/cpp/http/misc/parsed_request:20: bad request(\"\")"},
        {"   ", "library/cpp/http/misc/parsed_request:20: bad request(\"   \")"},
        {"GET", "library/cpp/http/misc/parsed_request:20: bad request(\"GET\")"},
        {"GET /a", "library/cpp/http/misc/parsed_request:24: bad request(\"GET /a\")"},
        {"GET  ", "library/cpp/http/misc/parsed_request:24: bad request(\"GET  \")"},
    };
    for (const TCase& c : cases) {
        try {
            TParsedRequestLine parsed(c.Line);
            ADD_FAILURE() << c.Line;
        } catch (const kexception& exc) {
            EXPECT_EQ(TStringBuf(exc.what()), c.Text);
        }
    }
}
