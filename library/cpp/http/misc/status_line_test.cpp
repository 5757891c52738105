/*
 * Checks HttpStatusLine against a hand-kept list of its texts in both directions. Each listed text
 * must come back for the code read from its leading digits. A scan of every code below 1000 must
 * find exactly 65 known answers, each starting with its own digits and a blank. A few gaps and
 * out-of-range values are checked to be unknown.
 */
#include "library/cpp/http/misc/status_line.h"

#include <gtest/gtest.h>

#include "util/string/cast.h"

namespace {
    // This list must match the switch text for text, with one entry per case. Adding a code means
    // adding its text here and raising both counts of 65.
    constexpr TStringBuf Texts[] = {
    "100 Continue",
    "101 Switching protocols",
    "102 Processing",
    "103 Early Hints",
    "200 Ok",
    "201 Created",
    "202 Accepted",
    "203 None authoritative information",
    "204 No content",
    "205 Reset content",
    "206 Partial content",
    "207 Multi status",
    "208 Already reported",
    "226 IM used",
    "300 Multiple choices",
    "301 Moved permanently",
    "302 Moved temporarily",
    "303 See other",
    "304 Not modified",
    "305 Use proxy",
    "307 Temporarily redirect",
    "308 Permanent redirect",
    "400 Bad request",
    "401 Unauthorized",
    "402 Payment required",
    "403 Forbidden",
    "404 Not found",
    "405 Method not allowed",
    "406 Not acceptable",
    "407 Proxy Authentication required",
    "408 Request time out",
    "409 Conflict",
    "410 Gone",
    "411 Length required",
    "412 Precondition failed",
    "413 Request entity too large",
    "414 Request uri too large",
    "415 Unsupported media type",
    "416 Requested Range Not Satisfiable",
    "417 Expectation Failed",
    "418 I Am A Teapot",
    "419 Authentication Timeout",
    "421 Misdirected Request",
    "422 Unprocessable Entity",
    "423 Locked",
    "424 Failed Dependency",
    "425 Unordered Collection",
    "426 Upgrade Required",
    "428 Precondition Required",
    "429 Too Many Requests",
    "431 Request Header Fields Too Large",
    "451 Unavailable For Legal Reason",
    "500 Internal server error",
    "501 Not implemented",
    "502 Bad gateway",
    "503 Service unavailable",
    "504 Gateway time out",
    "505 HTTP version not supported",
    "506 Variant also negotiates",
    "507 Insufficient storage",
    "508 Loop Detected",
    "509 Bandwidth Limit Exceeded",
    "510 Not Extended",
    "511 Network Authentication Required",
    "512 Unassigned",
    };
}  // namespace

TEST(HttpStatusLineTest, EveryListedCodeHasItsText) {
    ASSERT_EQ(std::size(Texts), 65u);
    for (TStringBuf text : Texts) {
        // The code is parsed from the text's leading digits, so "404 Not found" is looked up as
        // 404.
        const ui32 code = static_cast<ui32>(ParseUnsigned(text.data(), 3, 999));
        EXPECT_EQ(HttpStatusLine(code), text);
    }
}

TEST(HttpStatusLineTest, EveryOtherCodeIsUnknown) {
    size_t known = 0;
    for (ui32 code = 0; code < 1000; ++code) {
        const TStringBuf text = HttpStatusLine(code);
        if (text == "000 Unknown HTTP code") {
            continue;
        }
        ++known;
        char digits[20];
        // FormatUnsignedDecimal's result is used as the digit count. For 404 the expected prefix
        // is "404 ", so a known text whose digits differ from its code fails here.
        EXPECT_EQ(text.substr(0, 4), TStringBuf(digits, FormatUnsignedDecimal(code, digits)) + TString(" "));
    }
    EXPECT_EQ(known, 65u);
    // 306, 420, 427 and 430 fall in gaps of the switch, 99 and 600 lie outside it, and 4294967295
    // is the largest ui32.
    for (ui32 code : {306u, 420u, 427u, 430u, 99u, 600u, 4294967295u}) {
        EXPECT_EQ(HttpStatusLine(code), "000 Unknown HTTP code") << code;
    }
}
