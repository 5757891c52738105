/*
 * Checks THttpPushParser against a table through ParseInPieces. Each TCase pairs a message type
 * and raw text with the expected TOutcome. The rows cover which statuses carry bodies, keep-alive,
 * version and first-line errors, header folding and names, Content-Length and Transfer-Encoding
 * rules, chunk syntax and trailers. EdgeCases pushes each text whole and compares the result with
 * the row, matching errors by substring. EdgeCasesByteByByte needs no expectations of its own:
 * pushing one byte at a time must give the same outcome as pushing the whole text.
 */
#include "library/cpp/http/push_parser/http_parser.h"

#include <gtest/gtest.h>

#include "library/cpp/http/push_parser/testing/parse.h"

using NHttpParserTesting::TOutcome;
using NHttpParserTesting::ParseInPieces;

namespace {
    constexpr auto Req = THttpPushParser::Request;
    constexpr auto Resp = THttpPushParser::Response;

    // One row of the table: Name labels failure messages, and the other fields give the input and
    // the outcome expected from it.
    struct TCase {
        const char* Name;
        // Type decides whether the first line is read as a request or a status line, and with it
        // which bodies exist. A request without framing headers has no body, while such a response
        // is read to end of stream, as the "request no body" and "read to eof" rows show.
        THttpPushParser::EMessageType Type;
        // Holds every byte the peer sends. Bytes after a complete message must show up in Want's
        // Extra, as in the "content length" row, where "def" past a length of 3 leaves Extra at 3.
        TStringBuf Text;
        // Compared with the parsed outcome field by field. Fields a row leaves out keep their
        // defaults, so requests leave Status unset. When Error is set, it replaces every other
        // check.
        TOutcome Want;
    };

    // Complete: "done" when Parse returned true, "eof" when FinishAtEof then
    // completed it, "open" when neither; Error: a part of the failure text.
    const TCase Cases[] = {
        {"read to eof", Resp, "HTTP/1.1 200 OK\r\n\r\nabc", {.Complete = "eof", .Content = "abc", .Status = 200, .KeepAlive = true}},
        {"1xx no body", Resp, "HTTP/1.1 101 Switching\r\n\r\nxy", {.Complete = "done", .Status = 101, .KeepAlive = true, .Extra = 2}},
        {"204 no body", Resp, "HTTP/1.1 204 No content\r\n\r\n", {.Complete = "done", .Status = 204, .KeepAlive = true}},
        {"304 no body", Resp, "HTTP/1.1 304 Not modified\r\n\r\n", {.Complete = "done", .Status = 304, .KeepAlive = true}},
        {"request no body", Req, "POST / HTTP/1.1\r\nHost: a\r\n\r\nzz", {.Complete = "done", .KeepAlive = true, .Extra = 2}},
        {"content length", Resp, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", {.Complete = "done", .Content = "abc", .Status = 200, .Extra = 3}},
        {"content length 0", Resp, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {.Complete = "done", .Status = 200, .KeepAlive = true}},
        {"1.0 not keep-alive", Req, "GET / HTTP/1.0\r\n\r\n", {.Complete = "done"}},
        {"1.0 keep-alive header", Req, "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", {.Complete = "done", .KeepAlive = true}},
        {"1.1 close", Req, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", {.Complete = "done"}},
        // Connection is a list of options in any case; "close" anywhere closes.
        {"1.1 other connection", Req, "GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n\r\n", {.Complete = "done", .KeepAlive = true}},
        {"1.1 close in a list", Req, "GET / HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", {.Complete = "done"}},
        {"1.1 close in a second field", Req, "GET / HTTP/1.1\r\nConnection: TE\r\nConnection: close\r\n\r\n", {.Complete = "done"}},
        {"1.0 keep-alive in a list", Req, "GET / HTTP/1.0\r\nConnection: TE,keep-alive\r\n\r\n", {.Complete = "done", .KeepAlive = true}},
        // A request of another major version is refused at its first line.
        {"0.9 refused", Req, "GET / HTTP/0.9\r\n\r\n", {.Error = "framing:160: http version not supported: HTTP/0.9"}},
        {"2.0 preface refused", Req, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {.Error = "http version not supported: HTTP/2.0"}},
        {"1.9 as 1.1", Req, "GET / HTTP/1.9\r\n\r\n", {.Complete = "done", .KeepAlive = true}},
        {"single blank request", Req, "GET HTTP/1.1\r\n\r\n", {.Error = "Cannot parse first line: (THttpParseException) library/cpp/http/io/framing:155: bad http request line First 80 chars of line: \"GET HTTP/1.1\""}},
        // Empty lines before a request line are skipped, up to eight; a status line has none.
        {"empty lines before a request", Req, "\r\n\nGET / HTTP/1.1\r\n\r\n", {.Complete = "done", .KeepAlive = true}},
        {"only empty lines", Req, "\r\n\r\n", {.Complete = "open"}},
        {"nine empty lines", Req, "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", {.Error = "Cannot parse first line: (kexception) expect 'HTTP/' First 80 chars of line: \"\""}},
        {"empty line before a status line", Resp, "\r\nHTTP/1.1 200 OK\r\n\r\n", {.Error = "Cannot parse first line: (kexception) expect 'HTTP/' First 80 chars of line: \"\""}},
        {"one version number", Resp, "HTTP/1 200 OK\r\n\r\n", {.Error = "util/string/split:430: Split: number of fields less than number of Split output arguments"}},
        {"three version numbers", Resp, "HTTP/1.1.1 200 OK\r\n\r\n", {.Error = "util/string/split:450: Split: number of fields more than number of Split output arguments"}},
        {"no status", Resp, "HTTP/1.1\r\n\r\n", {.Error = "Split: number of fields less than"}},
        {"long first line", Req, "GET /0123456789012345678901234567890123456789012345678901234567890123456789 HTTP/x\r\n\r\n",
         {.Error = "First 80 chars of line: \"GET /0123456789012345678901234567890123456789012345678901234567890123456789 HTTP\""}},
        {"continuation", Resp, "HTTP/1.1 200 OK\r\nX-A: one\r\n\ttwo \r\nContent-Length: 0\r\n\r\n", {.Complete = "done", .Status = 200, .KeepAlive = true, .Headers = "X-A=one\ttwo;Content-Length=0;"}},
        {"header without colon", Resp, "HTTP/1.1 200 OK\r\nbad\r\n\r\n", {.Error = "library/cpp/http/io/headers:19: can not parse http header(\"bad\")"}},
        {"empty content length", Resp, "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", {.Error = "http_parser:333: KIV: Content-Length cannot be empty string. "}},
        {"chunked", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n3  \r\nABC\r\n0\r\n\r\nNEXT", {.Complete = "done", .Content = "abcdefghijklmnopqrstuvwxyzABC", .Status = 200, .KeepAlive = true, .Extra = 4}},
        {"chunk size over 32 bits", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\n", {.Error = "http body too large"}},
        {"empty chunk size", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n\r\n", {.Error = "http_parser:158: KIV: LeftBytes hex number cannot be empty. "}},
        {"accept encodings", Req, "GET / HTTP/1.1\r\nAccept-Encoding: gzip, deflate,br\r\nAccept-Encoding:  GZIP,  x\r\n\r\n", {.Complete = "done", .KeepAlive = true, .Encodings = "br;deflate;gzip;"}},
        {"incomplete headers", Resp, "HTTP/1.1 200 OK\r\nContent-Le", {.Error = "incompleted http response"}},
        {"incomplete body", Resp, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", {.Error = "incompleted http response"}},
        // Transfer-Encoding beats Content-Length.
        {"chunked and length 0", Resp, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", {.Complete = "done", .Content = "ab", .Status = 200, .KeepAlive = true}},
        {"chunked and length", Req, "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", {.Complete = "done", .Content = "ab", .KeepAlive = true}},
        {"request gzip coding", Req, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab", {.Error = "unsupported Transfer-Encoding in a request"}},
        {"request chunked not last", Req, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", {.Error = "unsupported Transfer-Encoding"}},
        {"request chunked twice", Req, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", {.Error = "unsupported Transfer-Encoding"}},
        {"request chunked list", Req, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", {.Error = "unsupported Transfer-Encoding"}},
        {"response other coding", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nabc", {.Complete = "eof", .Content = "abc", .Status = 200, .KeepAlive = true}},
        {"response chunked list", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, Chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", {.Complete = "done", .Content = "a", .Status = 200, .KeepAlive = true}},
        // Content-Length: digits only, one value.
        {"length plus", Req, "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", {.Error = "bad Content-Length(\"+3\")"}},
        {"length blank inside", Req, "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", {.Error = "bad Content-Length"}},
        {"length hex", Req, "POST / HTTP/1.1\r\nContent-Length: 0x3\r\n\r\n", {.Error = "bad Content-Length"}},
        {"length repeated", Req, "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", {.Error = "conflicting Content-Length values"}},
        {"length list", Req, "POST / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\n", {.Error = "conflicting Content-Length values"}},
        {"length list equal", Req, "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", {.Complete = "done", .Content = "abc", .KeepAlive = true}},
        {"length over limit", Req, "POST / HTTP/1.1\r\nContent-Length: 1073741825\r\n\r\n", {.Error = "http body too large"}},
        {"length at limit", Req, "POST / HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n", {.Complete = "open", .KeepAlive = true}},
        {"length 20 digits", Req, "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", {.Error = "http body too large"}},
        // A header name is a token, in requests and responses.
        {"space before colon", Req, "POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", {.Error = "bad http header name"}},
        {"tab before colon", Req, "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", {.Error = "bad http header name"}},
        {"space before colon response", Resp, "HTTP/1.1 200 OK\r\nX-A : 1\r\nContent-Length: 0\r\n\r\n", {.Error = "bad http header name"}},
        // Trailers: the whole block up to its empty line.
        {"trailers", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\nGET", {.Complete = "done", .Content = "a", .Status = 200, .KeepAlive = true, .Extra = 3}},
        // Chunk sizes: hex digits, blanks, extension; data ends with CRLF.
        {"chunk 17 digits", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", {.Error = "can not parse chunk length(\"10000000000000000\")"}},
        {"chunk plus", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n0\r\n\r\n", {.Error = "can not parse chunk length(\"+5\")"}},
        {"chunk garbage", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5g\r\nhello\r\n0\r\n\r\n", {.Error = "can not parse chunk length(\"5g\")"}},
        {"chunk blank inside", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1 0\r\n0123456789abcdef\r\n0\r\n\r\n", {.Error = "can not parse chunk length(\"1 0\")"}},
        {"chunk 0x", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", {.Error = "can not parse chunk length(\"0x5\")"}},
        {"chunk data overrun", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello23\r\n0\r\n\r\n", {.Error = "malformed http chunk end(\"23\")"}},
        {"chunk tab and extension", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\t;a=b\r\nhello\n0\n\n", {.Complete = "done", .Content = "hello", .Status = 200, .KeepAlive = true}},
    };
}  // namespace

// Pushes each row as one block with no cuts. A row with Error passes when the failure text
// contains it, so a row can give only a distinctive part, with or without its throw location. A
// row marked "open" expects end of stream to fail with "incompleted http response", and that error
// is cleared before the comparison.
TEST(HttpPushParserTest, EdgeCases) {
    for (const TCase& c : Cases) {
        TOutcome got = ParseInPieces(c.Type, c.Text, {});
        if (!c.Want.Error.empty()) {
            // A failing row checks only its message, so the field comparison is skipped.
            EXPECT_TRUE(got.Error.Contains(c.Want.Error)) << c.Name << ": " << got.Error;
            continue;
        }
        if (c.Want.Complete == "open") {
            // An open row must have failed with exactly this text, since its message never
            // completed.
            EXPECT_EQ(got.Error, "incompleted http response") << c.Name;
            got.Error = "";
        }
        // Rows that list no headers are compared on everything but headers, so most rows need not
        // spell out their header lists.
        if (c.Want.Headers.empty()) {
            got.Headers = "";
        }
        // The rest of the outcome must equal the row exactly, including Extra for the bytes left
        // after the message.
        EXPECT_EQ(got, c.Want) << c.Name;
    }
}

// Cuts at 1..size-1 feed every row one byte per Parse call, so each line, header, chunk size and
// body is split at every point. Example: the 27-byte "HTTP/1.1 204 No content\r\n\r\n" gets 26
// cuts. This drives ReadLine's carried partial line and its LineBudget_ charge, and ChunkData
// taking part of a chunk.
TEST(HttpPushParserTest, EdgeCasesByteByByte) {
    for (const TCase& c : Cases) {
        TVector<size_t> cuts;
        for (size_t i = 1; i < c.Text.size(); ++i) {
            cuts.push_back(i);
        }
        // Both sides are computed here, so the row's Want is not used. Error rows must fail with
        // the same text when pushed byte by byte as when pushed whole.
        EXPECT_EQ(ParseInPieces(c.Type, c.Text, cuts), ParseInPieces(c.Type, c.Text, {})) << c.Name;
    }
}
