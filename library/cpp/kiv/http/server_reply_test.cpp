// Reply texts of the HTTP server, byte for byte, and the checks on what a
// caller adds to them.

#include <gtest/gtest.h>

#include "library/cpp/kiv/http/http_request.h"
#include "library/cpp/kiv/http/server_reply.h"
#include "util/stream/mem.h"
#include "util/string/cast.h"
#include "util/stream/zlib.h"

namespace {
    using namespace NKiv::NHttp;

    // The reply as the socket writes it: head, then body.
    TString Text(const TReplyBuffers& reply) {
        return reply.Head() + TString(reply.Body().data(), reply.Body().size());
    }

    // Builds a body's byte vector from literal text.
    NKiv::IRequest::TData Data(TStringBuf text) { return NKiv::IRequest::TData(text.begin(), text.end()); }

    // Each row builds one full reply and compares every byte. The 24 distinct letters stay plain:
    // gzip's own header and trailer make the packed form larger, so GzipIfNoLarger refuses and no
    // Content-Encoding appears.
    TEST(HttpServerReply, TextsByteExact) {
        struct TRow {
            THttpVersion Version;
            i32 Code;
            TString Encoding;
            // Passed verbatim after the Connection line, so rows that add lines carry their own
            // leading "\r\n".
            TString Headers;
            bool Close;
            TString Body;
            TString Expected;
        } rows[] = {
            {{1, 1}, 200, "", "", false, "hi", "HTTP/1.1 200 Ok\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nhi"},
            {{1, 1}, 299, "", "", false, "", "HTTP/1.1 299 Unknown HTTP code\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"},
            // A kept HTTP/1.0 connection is said to be kept: HTTP/1.0 closes unless told.
            {{1, 0}, 404, "", "", false, "x",
             "HTTP/1.0 404 Not found\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\n\r\nx"},
            {{1, 0}, 200, "", "", true, "x", "HTTP/1.0 200 Ok\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"},
            {{1, 1}, 200, "", "", true, "x", "HTTP/1.1 200 Ok\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"},
            {{1, 1}, 201, "", "\r\nX-A: 1\r\nX-B: 2", false, "",
             "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
            // Without a leading line break the text glues to the line before.
            {{1, 1}, 200, "", "; glued", false, "", "HTTP/1.1 200 Ok\r\nContent-Length: 0\r\nConnection: Keep-Alive; glued\r\n\r\n"},
            {{1, 0}, 200, "", "; glued", false, "",
             "HTTP/1.0 200 Ok\r\nContent-Length: 0\r\nConnection: Keep-Alive; glued\r\n\r\n"},
            // We speak HTTP/1.1 to a later HTTP/1.x.
            {{1, 9}, 200, "", "", false, "x",
             "HTTP/1.1 200 Ok\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\n\r\nx"},
            // gzip needs 24 bytes and a smaller result; other encodings are never applied.
            {{1, 1}, 200, "gzip", "", false, TString(23, 'a'),
             "HTTP/1.1 200 Ok\r\nContent-Length: 23\r\nConnection: Keep-Alive\r\n\r\n" + TString(23, 'a')},
            {{1, 1}, 200, "br", "", false, TString(100, 'a'),
             "HTTP/1.1 200 Ok\r\nContent-Length: 100\r\nConnection: Keep-Alive\r\n\r\n" + TString(100, 'a')},
            {{1, 1}, 200, "gzip", "", false, "abcdefghijklmnopqrstuvwx",
             "HTTP/1.1 200 Ok\r\nContent-Length: 24\r\nConnection: Keep-Alive\r\n\r\nabcdefghijklmnopqrstuvwx"},
        };
        for (TRow& row : rows) {
            NKiv::IRequest::TData body = Data(row.Body);
            const auto reply = FormatReply(body, row.Encoding, row.Version, row.Headers, row.Code, row.Close, false);
            EXPECT_EQ(Text(*reply), row.Expected) << row.Code << " " << row.Encoding;
            // In every row the caller's vector is emptied, even when the body went out unchanged.
            EXPECT_TRUE(body.empty());
        }
    }

    TEST(HttpServerReply, GzipFromTwentyFourBytesWhenSmaller) {
        // From the 24-byte threshold up, repeated bytes shrink under gzip, so every size must come
        // out encoded.
        for (const size_t size : {24, 25, 1000, 100000}) {
            const TString plain(size, 'z');
            NKiv::IRequest::TData body = Data(plain);
            const auto reply = FormatReply(body, "gzip", {1, 1}, "", 200, false, false);
            const TString& head = reply->Head();
            // Content-Encoding must come right before Content-Length, and that length must be the
            // packed body's size.
            EXPECT_NE(head.find("\r\nContent-Encoding: gzip\r\nContent-Length: " + TString(std::to_string(reply->Body().size()))),
                      TString::npos)
                << head;
            // The body must be smaller than the plain text.
            EXPECT_LT(reply->Body().size(), size);
            TMemoryInput in(reply->Body().data(), reply->Body().size());
            TZLibDecompress unpack(&in);
            // Reading the body back through zlib must give the plain text, so the body is a whole
            // stream.
            EXPECT_EQ(unpack.ReadAll(), plain);
        }
    }

    TEST(HttpServerReply, ErrorTextsUnderBothSettings) {
        struct TRow {
            ui32 Code;
            TString Details;
            TString Headers;
            bool Close;
            bool DetailsAsBody;
            TString Expected;
            // Last and defaulted, so HTTP/1.1 rows leave it out.
            THttpVersion Version = {1, 1};
        } rows[] = {
            {404, "", "", false, false, "HTTP/1.1 404 Not found\r\nContent-Length:0\r\n\r\n"},
            {404, "", "", false, false, "HTTP/1.0 404 Not found\r\nConnection: Keep-Alive\r\nContent-Length:0\r\n\r\n",
             {1, 0}},
            {404, "", "", true, false, "HTTP/1.0 404 Not found\r\nConnection: close\r\nContent-Length:0\r\n\r\n", {1, 0}},
            {404, "", "", false, false, "HTTP/1.1 404 Not found\r\nContent-Length:0\r\n\r\n", {1, 9}},
            {404, "no\tsuch\x01", "", false, false, "HTTP/1.1 404 no.such.\r\nContent-Length:0\r\n\r\n"},
            {404, "no such", "", false, true, "HTTP/1.1 404 Not found\r\nContent-Length:7\r\n\r\nno such"},
            {500, "", "X-A: 1", true, false, "HTTP/1.1 500 Internal server error\r\nConnection: close\r\nX-A: 1\r\nContent-Length:0\r\n\r\n"},
            {503, "service unavailable (request ignored)", "", false, false,
             "HTTP/1.1 503 service unavailable (request ignored)\r\nContent-Length:0\r\n\r\n"},
            {503, "service unavailable (request ignored)", "", false, true,
             "HTTP/1.1 503 Service unavailable\r\nContent-Length:37\r\n\r\nservice unavailable (request ignored)"},
        };
        // Kept HTTP/1.1 and 1.9 replies carry no Connection line, while 1.0 ones do, and extra
        // headers come before Content-Length. With details as body, the status line falls back to
        // the reason phrase, and 37 is the length of "service unavailable (request ignored)".
        for (const TRow& row : rows) {
            EXPECT_EQ(
                FormatErrorReply(row.Code, row.Details, row.Version, row.Headers, row.Close, row.DetailsAsBody, false),
                row.Expected);
        }
    }

    // The answer to HEAD: the head of the full answer, Content-Length and
    // Content-Encoding included, and no body.
    TEST(HttpServerReply, HeadOnlyRepliesKeepTheHeadOfTheFullOne) {
        // With gzip, 100 'a' bytes compress, so the HEAD head must also carry Content-Encoding and
        // the packed length.
        for (const TStringBuf encoding : {"", "gzip"}) {
            NKiv::IRequest::TData full = Data(TString(100, 'a'));
            NKiv::IRequest::TData headOnly = Data(TString(100, 'a'));
            const auto get = FormatReply(full, encoding, {1, 1}, "\r\nX-A: 1", 200, false, false);
            const auto head = FormatReply(headOnly, encoding, {1, 1}, "\r\nX-A: 1", 200, false, true);
            // The whole HEAD reply equals the GET head, which holds only when the HEAD body is
            // empty and its Content-Length is the same.
            EXPECT_EQ(Text(*head), get->Head()) << encoding;
            EXPECT_FALSE(get->Body().empty()) << encoding;
            // The HEAD body is not sent, yet it is still taken from the caller.
            EXPECT_TRUE(headOnly.empty()) << encoding;
        }
        for (const bool detailsAsBody : {false, true}) {
            const TString get = FormatErrorReply(404, "no such", {1, 1}, "", false, detailsAsBody, false);
            // The HEAD error reply must be the full one cut just after the blank line. With
            // detailsAsBody, "Content-Length:7" stays while "no such" is left out.
            EXPECT_EQ(FormatErrorReply(404, "no such", {1, 1}, "", false, detailsAsBody, true),
                      get.substr(0, get.find("\r\n\r\n") + 4))
                << detailsAsBody;
        }
    }

    TEST(HttpServerReply, EncodingChoice) {
        struct TRow {
            THashSet<TString> Accepted;
            TString Expected;
        } rows[] = {
            {{"br", "gzip"}, "gzip"}, {{"*"}, "gzip"}, {{"br"}, "br"}, {{"deflate", "br"}, "deflate"},
            {{"identity"}, ""},       {{}, ""},       {{"k-lzma", "x-gzip"}, "x-gzip"},
        };
        // The server's order wins over the client's: {"deflate","br"} gives "deflate" and
        // {"k-lzma","x-gzip"} gives "x-gzip", each being first in the server's list, while
        // "identity" is not in it and gives "".
        for (const TRow& row : rows) {
            EXPECT_EQ(ChooseReplyEncoding(row.Accepted), row.Expected);
        }
    }

    // A trailing CR LF is refused as free text, since it leaves an empty last line that would end
    // the head, but whole lines require it. A leading CR LF is allowed only where the server
    // supplies no break of its own.
    TEST(HttpServerReply, HeaderTextThatWouldSplitTheReplyIsRefused) {
        struct TRow {
            TString Text;
            bool Reply;  // allowed after the server's own header line
            bool Error;  // allowed after a line break the server supplies
            bool Lines;  // allowed as whole lines after the server's (the HTTPS server's form)
        } rows[] = {
            {"", true, true, true},
            {"\r\nX-A: 1", true, false, false},
            {"X-A: 1", true, true, false},
            {"\r\nX-A: 1\r\nX-B: 2", true, false, false},
            {"X-A: 1\r\nX-B: 2", true, true, false},
            {"X-A: 1\r\n", false, false, true},
            {"X-A: 1\r\nX-B: 2\r\n", false, false, true},
            {"\r\n", false, false, false},
            {"\r\nX-A: 1\r\n", false, false, false},
            {"\r\nX-A: 1\r\n\r\nbody", false, false, false},
            {"X-A: 1\r\n\r\n", false, false, false},
            {"X-A: 1\r\n\r\nX-B: 2\r\n", false, false, false},
            {"X-A: 1\nX-B: 2", false, false, false},
            {"X-A: 1\nX-B: 2\r\n", false, false, false},
            {"X-A: 1\rX-B: 2", false, false, false},
            {"X-A\r: 1\r\n", false, false, false},
            {TString("X-A: 1\0", 7), false, false, false},
            {TString("X-A: 1\0\r\n", 9), false, false, false},
        };
        // Each row runs through all three checks, and each check must throw kexception exactly
        // where its column is false.
        for (const TRow& row : rows) {
            if (row.Reply) {
                EXPECT_NO_THROW(CheckReplyHeaderText(row.Text, false)) << QuoteEscaped(row.Text);
            } else {
                EXPECT_THROW(CheckReplyHeaderText(row.Text, false), kexception) << QuoteEscaped(row.Text);
            }
            if (row.Error) {
                EXPECT_NO_THROW(CheckReplyHeaderText(row.Text, true)) << QuoteEscaped(row.Text);
            } else {
                EXPECT_THROW(CheckReplyHeaderText(row.Text, true), kexception) << QuoteEscaped(row.Text);
            }
            if (row.Lines) {
                EXPECT_NO_THROW(CheckReplyHeaderLines(row.Text)) << QuoteEscaped(row.Text);
            } else {
                EXPECT_THROW(CheckReplyHeaderLines(row.Text), kexception) << QuoteEscaped(row.Text);
            }
        }
    }

    TEST(HttpServerReply, ErrorKindsAndTheirCodes) {
        const ui32 codes[] = {400, 403, 404, 429, 500, 501, 502, 503, 509};
        // Expects kind i to give codes[i] for kinds 0 to 8.
        for (i32 kind = 0; kind < 9; ++kind) {
            EXPECT_EQ(NKiv::HttpErrorCode(kind), codes[kind]);
        }
        // IRequest::BandwidthLimitExceeded must also give 509.
        EXPECT_EQ(NKiv::HttpErrorCode(NKiv::IRequest::BandwidthLimitExceeded), 509u);
        for (const i32 kind : {-1, 9, 1000}) {
            // Kinds outside 0 to 8 must throw.
            EXPECT_THROW(NKiv::HttpErrorCode(kind), kexception) << kind;
        }
    }
}  // namespace
