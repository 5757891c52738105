/*
 * Tests THttpInput, THttpConnectionInput, TChunkedInput and StatusCodeFromFirstLine, mostly
 * against THttpPushParser on the same bytes. Helpers run a message through either reader, whole or
 * a byte a read. Each run is reduced to its body, the bytes left after the message and the failure
 * text, so one table row states the outcome for both readers. Further tests cover trailers,
 * pipelined messages on one connection, the header cap on endless lines, content codings made by
 * outside tools, and caller bounds on coded and decoded body sizes.
 */
#include "library/cpp/http/io/stream.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "library/cpp/blockcodecs/core/codecs.h"
#include "library/cpp/http/io/chunk.h"
#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/push_parser/http_parser.h"
#include "library/cpp/http/push_parser/testing/parse.h"
#include "library/cpp/http/testing/fixtures.h"
#include "library/cpp/streams/testing/filter_helpers.h"
#include "util/stream/mem.h"
#include "util/stream/str.h"
#include "util/stream/testing/scripted_input.h"
#include "util/stream/zlib.h"

namespace {
    // Serves one piece per read, as a socket does when the peer wrote them
    // one after another.
    class TPiecesInput: public IInputStream {
    public:
        // Each piece is stored as its own string, so a read never crosses from one piece into the
        // next.
        explicit TPiecesInput(std::initializer_list<TStringBuf> pieces) {
            for (TStringBuf piece : pieces) {
                Pieces_.emplace_back(piece);
            }
        }

        // The pieces not yet read, joined, which shows how much of the stream a reader left
        // behind.
        TString Rest() {
            TString rest;
            for (const std::string& piece : Pieces_) {
                rest += TStringBuf(piece);
            }
            return rest;
        }

    protected:
        // A read takes at most the front piece. With pieces "ab" and "cd", a read of 10 gives "ab"
        // and the next gives "cd"; once all are served, a read gives 0.
        size_t DoRead(void* buf, size_t len) override {
            if (Pieces_.empty()) {
                return 0;
            }
            std::string& piece = Pieces_.front();
            const size_t n = std::min(len, piece.size());
            piece.copy(static_cast<char*>(buf), n);
            piece.erase(0, n);
            if (piece.empty()) {
                Pieces_.pop_front();
            }
            return n;
        }

    private:
        std::deque<std::string> Pieces_;
    };

    // One reader's outcome. Error stays empty on success, and only then are Body and KeepAlive
    // compared.
    struct TRead {
        TString Body = {};
        bool KeepAlive = false;
        TString Error = {};
    };

    // answersHead: the message answers a HEAD request.
    TRead ReadWithInput(EHttpMessage type, TStringBuf text, bool answersHead = false) {
        TRead read;
        // A memory input, so THttpInput reads through the input's own storage rather than a buffer
        // of its own.
        TMemoryInput in(text);
        try {
            THttpInput http(&in, type, answersHead);
            read.KeepAlive = http.IsKeepAlive();
            read.Body = http.ReadAll();
        } catch (const std::exception& exc) {
            read.Error = exc.what();
        }
        return read;
    }

    TRead ReadWithParser(THttpPushParser::EMessageType type, TStringBuf text, bool answersHead = false) {
        TRead read;
        THttpPushParser parser(type, true, true, true, answersHead);
        try {
            // Parse returns false while the message is incomplete. FinishAtEof then tells the
            // parser the stream has ended, which ends a to-the-end body or fails a cut one.
            if (!parser.Parse(text.data(), text.size())) {
                parser.FinishAtEof();
            }
            parser.DecodeBody();
            read.Body = parser.DecodedContent();
        } catch (const std::exception& exc) {
            read.Error = exc.what();
        }
        // KeepAlive is taken even after a failure; ExpectRead ignores it then.
        read.KeepAlive = parser.IsKeepAlive();
        return read;
    }

    void ExpectRead(const TRead& got, const TRead& want, TStringBuf what) {
        // A wanted failure need only appear inside the text that was got; body and keep-alive are
        // then not checked.
        if (!want.Error.empty()) {
            EXPECT_TRUE(got.Error.Contains(want.Error)) << what << ": " << got.Error;
            return;
        }
        EXPECT_EQ(got.Error, "") << what;
        EXPECT_EQ(got.Body, want.Body) << what;
        EXPECT_EQ(got.KeepAlive, want.KeepAlive) << what;
    }

    // A literal with the NUL bytes inside it.
    template <size_t N>
    TString Bytes(const char (&text)[N]) {
        // N counts the literal's terminating NUL, which is dropped; NULs inside the literal stay.
        return TString(text, N - 1);
    }

    // A 23-byte gzip member. Tests put it in one chunk whose size line is 17, the hexadecimal for
    // 23.
    const TString GzipAbc = TString("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x4c\x4a\x06\x00\xc2\x41\x24\x35\x03\x00\x00\x00", 23);
}  // namespace

// The same bytes through both readers: where they differ by design, and
// where one framing now makes them agree.
TEST(HttpInputTest, DiffersFromThePushParserOnlyWhereItMay) {
    constexpr auto Req = THttpPushParser::Request;
    constexpr auto Resp = THttpPushParser::Response;
    struct TCase {
        const char* Name;
        THttpPushParser::EMessageType Type;
        TString Text;
        TRead Parser;
        TRead Input;
    };
    // Rows differ on purpose in four places. An empty Content-Length gives each reader its own
    // failure text. A short body is handed over as read by THttpInput while the parser fails. A
    // stream ending inside a chunk and empty input also differ. 1073741825 is one byte more than
    // MaxBodyBytes.
    const TCase cases[] = {
        {"1.0 default", Resp, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na", {"a", false}, {"a", false}},
        {"0.9 refused", Resp, "HTTP/0.9 200 OK\r\nContent-Length: 1\r\n\r\na", {.Error = "http version not supported: HTTP/0.9"}, {.Error = "http version not supported: HTTP/0.9"}},
        {"lower-case version", Req, "GET / http/1.1\r\n\r\n", {.Error = "expect 'HTTP/'"}, {.Error = "expect 'HTTP/'"}},
        {"request 1.1", Req, "GET / HTTP/1.1\r\n\r\n", {"", true}, {"", true}},
        {"connection list", Resp, "HTTP/1.0 200 OK\r\nConnection: keep-alive, Upgrade\r\nContent-Length: 0\r\n\r\n", {"", true}, {"", true}},
        {"connection close", Resp, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", {"", false}, {"", false}},
        {"connection other", Resp, "HTTP/1.1 200 OK\r\nConnection: Upgrade\r\nContent-Length: 0\r\n\r\n", {"", true}, {"", true}},
        {"close after another option", Resp, "HTTP/1.1 200 OK\r\nConnection: TE, close\r\nContent-Length: 0\r\n\r\n", {"", false}, {"", false}},
        {"keep-alive then close", Req, "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: CLOSE\r\n\r\n", {"", false}, {"", false}},
        {"1.2 default", Resp, "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n", {"", true}, {"", true}},
        {"empty lines before a request", Req, "\r\n\nGET / HTTP/1.1\r\n\r\n", {"", true}, {"", true}},
        {"nine empty lines", Req, "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", {.Error = "First 80 chars of line: \"\""}, {.Error = "First 80 chars of line: \"\""}},
        {"empty line before a status line", Resp, "\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {.Error = "First 80 chars of line: \"\""}, {.Error = "First 80 chars of line: \"\""}},
        {"chunked in a list", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", {"a", true}, {"a", true}},
        {"chunked and length 0", Resp, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", {"a", true}, {"a", true}},
        {"request without length", Req, "POST / HTTP/1.1\r\n\r\nabc", {"", true}, {"", true}},
        {"204 without length", Resp, "HTTP/1.1 204 No content\r\n\r\nabc", {"", true}, {"", true}},
        {"100 without length", Resp, "HTTP/1.1 100 Continue\r\n\r\nabc", {"", true}, {"", true}},
        {"304 with length", Resp, "HTTP/1.1 304 Not modified\r\nContent-Length: 3\r\n\r\n", {"", true}, {"", true}},
        {"204 chunked", Resp, "HTTP/1.1 204 No content\r\nTransfer-Encoding: chunked\r\n\r\n", {"", true}, {"", true}},
        {"304 with other coding", Resp, "HTTP/1.1 304 Not modified\r\nTransfer-Encoding: gzip\r\n\r\nabc", {"", true}, {"", true}},
        {"200 without length", Resp, "HTTP/1.1 200 OK\r\n\r\nabc", {"abc", true}, {"abc", true}},
        {"other coding reads to the end", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nabc", {"abc", true}, {"abc", true}},
        {"unknown method", Req, "BREW / HTTP/1.1\r\n\r\nabc", {"", true}, {"", true}},
        {"empty length", Resp, "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", {.Error = "KIV: Content-Length cannot be empty string. "}, {.Error = "Cannot parse empty string as number"}},
        {"length with plus", Resp, "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\na", {.Error = "bad Content-Length"}, {.Error = "bad Content-Length"}},
        {"differing lengths", Req, "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", {.Error = "conflicting Content-Length"}, {.Error = "conflicting Content-Length"}},
        {"space before colon", Req, "POST / HTTP/1.1\r\nContent-Length : 1\r\n\r\na", {.Error = "bad http header name"}, {.Error = "bad http header name"}},
        {"request other coding", Req, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", {.Error = "unsupported Transfer-Encoding"}, {.Error = "unsupported Transfer-Encoding"}},
        {"chunk size with blank", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1 0\r\n0123456789abcdef\r\n0\r\n\r\n", {.Error = "can not parse chunk length(\"1 0\")"}, {.Error = "can not parse chunk length(\"1 0\")"}},
        {"chunk size 17 digits", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", {.Error = "can not parse chunk length"}, {.Error = "can not parse chunk length"}},
        {"chunk size over the limit", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40000001\r\n", {.Error = "http body too large"}, {.Error = "http body too large"}},
        {"chunk size g", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5g\r\nhello\r\n0\r\n\r\n", {.Error = "can not parse chunk length(\"5g\")"}, {.Error = "can not parse chunk length(\"5g\")"}},
        {"chunk data overrun", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello23\r\n0\r\n\r\n", {.Error = "malformed http chunk end"}, {.Error = "malformed http chunk end"}},
        {"chunk extension", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 ;x=y\r\nhello\r\n0\r\n\r\n", {"hello", true}, {"hello", true}},
        {"short body", Resp, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", {.Error = "incompleted http response"}, {"ab", true}},
        {"header block over the limit", Resp, "HTTP/1.1 200 OK\r\nX: " + TString(70000, 'x') + "\r\n\r\n", {.Error = "http header block too large"}, {.Error = "http header block too large"}},
        {"body over the limit", Req, "POST / HTTP/1.1\r\nContent-Length: 1073741825\r\n\r\n", {.Error = "http body too large"}, {.Error = "http body too large"}},
        {"stream ends in a chunk", Resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", {.Error = "incompleted http response"}, {.Error = "malformed http chunk"}},
        {"nothing at all", Resp, "", {.Error = "incompleted http response"}, {.Error = "stream:156: Failed to get first line"}},
    };
    // Each case is checked against both readers, each with its own wanted outcome.
    for (const TCase& c : cases) {
        ExpectRead(ReadWithParser(c.Type, c.Text), c.Parser, TString(c.Name) + " (push parser)");
        // The parser's message type maps to the EHttpMessage passed to THttpInput.
        const EHttpMessage type = c.Type == Req ? EHttpMessage::Request : EHttpMessage::Response;
        ExpectRead(ReadWithInput(type, c.Text), c.Input, TString(c.Name) + " (input)");
    }
}

namespace {
    // What a reader made of a message: its body and the bytes after it, or a
    // part of its failure text.
    struct TFramed {
        // Rest holds the bytes after the message that stay in the stream for a next one.
        TString Body = {};
        TString Rest = {};
        TString Error = {};
    };

    // The push parser, the text pushed whole or a byte at a time; answersHead:
    // the message answers a HEAD request.
    TFramed FrameWithParser(EHttpMessage message, TStringBuf text, bool byteByByte, bool answersHead) {
        const auto type = message == EHttpMessage::Response ? THttpPushParser::Response : THttpPushParser::Request;
        TVector<size_t> cuts;
        // Byte by byte, the text is cut after every byte: "abc" gives cuts 1 and 2.
        for (size_t i = 1; byteByByte && i < text.size(); ++i) {
            cuts.push_back(i);
        }
        const NHttpParserTesting::TOutcome outcome = NHttpParserTesting::ParseInPieces(type, text, cuts, answersHead);
        if (!outcome.Error.empty()) {
            return {.Error = outcome.Error};
        }
        // Extra counts the bytes past the message, so the rest is that many bytes from the end of
        // text. An Extra of 4 after "...hello" + "NEXT" gives "NEXT".
        return {outcome.Content, TString(text.substr(text.size() - outcome.Extra))};
    }

    // THttpInput over a memory input (the whole text at once) or over a
    // connection whose socket gives a byte a read.
    TFramed FrameWithInput(EHttpMessage type, TStringBuf text, bool byteByByte, bool answersHead) {
        TMemoryInput memory(text);
        TScriptedInput socket(std::string(text), 1);
        // A 16-byte buffer over a socket that yields one byte a read makes every line span many
        // refills.
        THttpConnectionInput conn(&socket, 16);
        IInputStream* slave = byteByByte ? static_cast<IInputStream*>(&conn) : &memory;
        try {
            THttpInput http(slave, type, answersHead);
            TFramed framed{http.ReadAll()};
            // What the slave still holds after ReadAll is the rest, and it is right only if
            // THttpInput took no byte past the message.
            framed.Rest = slave->ReadAll();
            return framed;
        } catch (const std::exception& exc) {
            return {.Error = exc.what()};
        }
    }

    // Frames `text` as a message of `type` with both readers, whole and a byte
    // at a time: both fail with a text that holds want.Error ("*": any text),
    // or both give want's body and leave want's rest.
    void ExpectFramedAlike(EHttpMessage type, TStringBuf name, TStringBuf text, const TFramed& want,
                           bool answersHead = false) {
        // Each row runs four times: both readers, whole and a byte at a time.
        for (const bool byteByByte : {false, true}) {
            const TString how = TString(name) + (byteByByte ? ", a byte at a time" : ", whole");
            const TFramed got[] = {FrameWithParser(type, text, byteByByte, answersHead),
                                   FrameWithInput(type, text, byteByByte, answersHead)};
            for (const TFramed& one : got) {
                // The first element of got is always the parser's outcome.
                const TString who = how + (&one == got ? " (push parser)" : " (input)");
                if (!want.Error.empty()) {
                    // A wanted error of "*" accepts any non-empty failure text.
                    EXPECT_TRUE(one.Error.Contains(want.Error) || (want.Error == "*" && !one.Error.empty()))
                        << who << ": " << one.Error;
                    continue;
                }
                EXPECT_EQ(one.Error, "") << who;
                EXPECT_EQ(one.Body, want.Body) << who;
                EXPECT_EQ(one.Rest, want.Rest) << who;
            }
        }
    }
}  // namespace

// Heads where the two readers once framed one message two ways, or took a
// byte one way that other parsers take another: each row has one outcome for
// both readers, whole and a byte at a time.
TEST(HttpInputTest, BothReadersFrameEveryHeadAlike) {
    // A chunked response up to its last-chunk line, without the empty line that ends the trailers;
    // rows append trailer lines and that empty line.
    const TString chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n";
    const TFramed bareCr{.Error = "bare CR in http line"};
    const TFramed badName{.Error = "bad http header name"};
    const TFramed badStatus{.Error = "http status code out of range"};
    // An array, so sizeof counts the inner NUL. The one byte dropped is the terminator.
    static const char nulInName[] = "GET /a HTTP/1.1\r\nX\0Y: 1\r\n\r\n";
    // In the 1xx rows the head ends the answer, so the 5 bytes that Content-Length names stay
    // behind as rest. From 200 on, those bytes are the body, and "NEXT" is left.
    const struct {
        const char* Name;
        TString Text;
        TFramed Want;
    } cases[] = {
        // A status code is 100-599.
        {"status 099", "HTTP/1.1 099 Odd\r\nContent-Length: 5\r\n\r\nhello", badStatus},
        {"status 000", "HTTP/1.1 000 Zero\r\n\r\n", badStatus},
        {"status 600", "HTTP/1.1 600 Odd\r\nContent-Length: 5\r\n\r\nhello", badStatus},
        {"status 4294967295", "HTTP/1.1 4294967295 Odd\r\nContent-Length: 5\r\n\r\nhello", badStatus},
        {"status 100", "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\nhello", {"", "hello"}},
        {"status 199", "HTTP/1.1 199 Odd\r\nContent-Length: 5\r\n\r\nhello", {"", "hello"}},
        {"status 599", "HTTP/1.1 599 Odd\r\nContent-Length: 5\r\n\r\nhelloNEXT", {"hello", "NEXT"}},
        {"status 200 to the end", "HTTP/1.0 200 OK\r\n\r\nto the end", {"to the end", ""}},
        // A CR ends a line only before its LF.
        {"smuggling shape", "GET /a HTTP/1.1\r\nHost: x\r\n\rXGET /b: HTTP/1.1\r\nHost: y\r\n\r\n", bareCr},
        {"bare CR in the first line", "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", bareCr},
        {"bare CR in a value", "GET /a HTTP/1.1\r\nHost: x\ry\r\n\r\n", bareCr},
        {"CR CR LF", "GET /a HTTP/1.1\r\nHost: x\r\r\n\r\n", bareCr},
        {"CR CR LF ending the head", "GET /a HTTP/1.1\r\nHost: x\r\n\r\r\n", bareCr},
        {"bare CR in a response head", "HTTP/1.1 200 OK\r\nX: a\rContent-Length: 0\r\n\r\n", bareCr},
        {"bare CR in a chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;a\rb\r\na\r\n0\r\n\r\n", bareCr},
        {"bare CR in a trailer", chunked + "X: a\rb\r\n\r\n", bareCr},
        {"LF alone ends lines", "GET /a HTTP/1.1\nHost: x\n\nNEXT", {"", "NEXT"}},
        // A header name is a token.
        {"blank inside a name", "GET /a HTTP/1.1\r\nX Y: 1\r\n\r\n", badName},
        {"blank before the colon of a response", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello", badName},
        {"control byte in a name", "GET /a HTTP/1.1\r\nX\x01: 1\r\n\r\n", badName},
        {"NUL in a name", TString(nulInName, sizeof(nulInName) - 1), badName},
        {"byte above 127 in a name", "GET /a HTTP/1.1\r\nX\xc3\xa9: 1\r\n\r\n", badName},
        {"separator in a name", "HTTP/1.1 200 OK\r\nX(y): 1\r\nContent-Length: 0\r\n\r\n", badName},
        {"empty name", "GET /a HTTP/1.1\r\n: 1\r\n\r\n", badName},
        {"folded first header", "GET /a HTTP/1.1\r\n Host: x\r\n\r\n", badName},
        {"every token character", "HTTP/1.1 200 OK\r\nX!#$%&'*+-.^_`|~09az: 1\r\nContent-Length: 2\r\n\r\nhiNEXT", {"hi", "NEXT"}},
        // Trailer lines are header lines.
        {"trailer without a colon", chunked + "bad\r\n\r\n", {.Error = "can not parse http header(\"bad\")"}},
        {"trailer with a bad name", chunked + "X Y: 1\r\n\r\n", badName},
        {"folded first trailer", chunked + " X: 1\r\n\r\n", badName},
        {"trailers", chunked + "X-T: 1\r\n\tfolded\r\nX-U: 2\r\n\r\nNEXT", {"a", "NEXT"}},
        // A request without Content-Length or chunks has no body, whatever its method.
        {"unknown method", "XGET /b HTTP/1.1\r\nHost: y\r\n\r\nabc", {"", "abc"}},
        {"unknown method with a length", "XGET /b HTTP/1.1\r\nHost: y\r\nContent-Length: 2\r\n\r\nabc", {"ab", "c"}},
        {"unknown method chunked", "XGET /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\nc", {"a", "c"}},
    };
    for (const auto& c : cases) {
        // A row that starts with "HTTP/" is a response.
        ExpectFramedAlike(c.Text.StartsWith("HTTP/") ? EHttpMessage::Response : EHttpMessage::Request, c.Name, c.Text,
                          c.Want);
    }
}

// The caller says whether a request or a response is read, whatever its
// first line looks like; both readers check the first line by that role, the
// head to its empty line and each field alike, and quote peer bytes that
// reach a failure text.
TEST(HttpInputTest, BothReadersTakeTheirRoleFromTheCallerAndCheckHeadsAlike) {
    constexpr auto Req = EHttpMessage::Request;
    constexpr auto Resp = EHttpMessage::Response;
    const TFramed badRequestLine{.Error = "bad http request line"};
    const TFramed badFirstLine{.Error = "Cannot parse first line: "};
    const TFramed anyFailure{.Error = "*"};
    // The 27 bytes that Content-Length names are exactly "GET /echo?evil HTTP/1.1" (23 bytes) and
    // its two line ends. Read as a body, they would hide a second request.
    const TString evil = "Content-Length: 27\r\n\r\nGET /echo?evil HTTP/1.1\r\n\r\n";
    const TString chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunked head with one 1-byte chunk and the last-chunk line, still without the empty line
    // that ends the trailers.
    const TString lastChunk = chunkedHead + "1\r\na\r\n0\r\n";
    // A status line with a 2-byte body.
    const auto status = [](TStringBuf line) { return TString(line) + "\r\nContent-Length: 2\r\n\r\nst"; };
    // Rows marked anyFailure only need some failure: a head or trailer block that the end of the
    // stream cut off.
    const struct {
        const char* Name;
        EHttpMessage Type;
        TString Text;
        TFramed Want;
    } cases[] = {
        // A request is read as a request: one message, or none.
        {"request", Req, "GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\nNEXT", {"", "NEXT"}},
        {"method of token characters", Req, "M-SEARCH * HTTP/1.1\r\n\r\n", {"", ""}},
        {"status line 204 as a request", Req, "HTTP/1.1 204 HTTP/1.1\r\n" + evil, badRequestLine},
        {"status line 304 as a request", Req, "HTTP/1.0 304 HTTP/1.1\r\n" + evil, badRequestLine},
        {"status line 200 as a request", Req, "HTTP/1.1 200 HTTP/1.1\r\nHost: x\r\n\r\n", badRequestLine},
        {"blank in the target", Req, "PUT /a b HTTP/1.1\r\nContent-Length: 1\r\n\r\nz", badFirstLine},
        {"other protocol", Req, "GET /x FOO/1.1\r\n\r\n", badFirstLine},
        {"word after the version", Req, "GET /x HTTP/1.1 extra\r\n\r\n", badFirstLine},
        {"two blanks", Req, "GET  /two-blanks HTTP/1.1\r\n\r\n", badFirstLine},
        {"one word", Req, "GARBAGE\r\n\r\n", badFirstLine},
        {"no target", Req, "GET HTTP/1.1\r\n\r\n", badRequestLine},
        {"method no token", Req, "GE(T /a HTTP/1.1\r\n\r\n", badRequestLine},
        // We speak HTTP/1.x alone: a message of another major version is
        // refused at its first line, with the version it names; a request of
        // HTTP/1 in more digits is malformed.
        {"two-digit minor version", Req, "GET /a HTTP/1.10\r\n\r\n", {.Error = "malformed http version: HTTP/1.10"}},
        {"leading zero", Req, "GET /a HTTP/01.1\r\n\r\n", {.Error = "malformed http version: HTTP/01.1"}},
        {"two-digit major version", Req, "GET /a HTTP/10.1\r\n\r\n", {.Error = "http version not supported: HTTP/10.1"}},
        {"major version past 32 bits", Req, "GET /a HTTP/99999999999.1\r\n\r\n",
         {.Error = "http version not supported: HTTP/999999999"}},
        {"request of HTTP/1.9", Req, "GET /a HTTP/1.9\r\n\r\nNEXT", {"", "NEXT"}},
        {"request of HTTP/2.0", Req, "GET /a HTTP/2.0\r\nContent-Length: 2\r\n\r\nab",
         {.Error = "http version not supported: HTTP/2.0"}},
        {"HTTP/2 connection preface", Req, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
         {.Error = "http version not supported: HTTP/2.0"}},
        {"request of HTTP/0.9", Req, "GET /a HTTP/0.9\r\n\r\n",
         {.Error = "http version not supported: HTTP/0.9"}},
        {"request of HTTP/5.6", Req, "GET /a HTTP/5.6\r\n\r\n",
         {.Error = "http version not supported: HTTP/5.6"}},
        {"answer of HTTP/2.0", Resp, status("HTTP/2.0 200 OK"), {.Error = "http version not supported: HTTP/2.0"}},
        {"answer of HTTP/5.6", Resp, status("HTTP/5.6 200 OK"), {.Error = "http version not supported: HTTP/5.6"}},
        {"answer of HTTP/1.10", Resp, status("HTTP/1.10 200 OK"), badFirstLine},
        {"blank after the version", Req, "GET /a HTTP/1.1 \r\n\r\n", badFirstLine},
        {"request line as a response", Resp, "GET /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", badFirstLine},
        // A status line: version, SP, three digits, then SP and a reason or nothing.
        {"status line", Resp, status("HTTP/1.0 404 Not Found"), {"st", ""}},
        {"no reason", Resp, status("HTTP/1.1 200"), {"st", ""}},
        {"empty reason", Resp, status("HTTP/1.1 200 "), {"st", ""}},
        {"XTTP", Resp, status("XTTP/1.1 200 OK"), badFirstLine},
        {"garbage", Resp, status("garbage 200 OK"), badFirstLine},
        {"no version number", Resp, status("HTTP 200 OK"), badFirstLine},
        {"lower-case version", Resp, status("http/1.1 200 OK"), badFirstLine},
        {"two blanks before the status", Resp, status("HTTP/1.1  200 OK"), badFirstLine},
        {"no major version", Resp, status("HTTP/.1 200 OK"), badFirstLine},
        {"DEL after the version", Resp, status("HTTP/1.1\x7F 404 X"), badFirstLine},
        {"NUL after the version", Resp, status(Bytes("HTTP/1.1\0 404 X")), badFirstLine},
        {"four-digit status", Resp, status("HTTP/1.1 0200 OK"), {.Error = "bad http status line"}},
        {"signed status", Resp, status("HTTP/1.1 +200 OK"), {.Error = "bad http status line"}},
        {"two-digit major version", Resp, status("HTTP/01.1 200 OK"), {.Error = "bad http status line"}},
        {"no blank after the status", Resp, status("HTTP/1.1 200OK"), badFirstLine},
        // The head ends with its empty line, not with the stream.
        {"head cut after a header", Req, "GET /a HTTP/1.1\r\nHost: x\r\n", {.Error = "incompleted http"}},
        {"head cut inside a header", Req, "GET /a HTTP/1.1\r\nHost: x", {.Error = "incompleted http"}},
        {"head cut after the first line", Resp, "HTTP/1.1 204 No content\r\n", {.Error = "incompleted http"}},
        {"CR cut from its LF", Req, "GET /a HTTP/1.1\r\n\r", anyFailure},
        {"trailer block cut", Resp, lastChunk + "X-T: 1\r\n", anyFailure},
        {"last chunk without its empty line", Resp, lastChunk, anyFailure},
        // A field value holds no NUL.
        {"NUL in a header value", Req, Bytes("GET /a HTTP/1.1\r\nX: a\0b\r\n\r\n"),
         {.Error = "NUL in http header value"}},
        {"NUL in a trailer value", Resp, lastChunk + Bytes("X: a\0b\r\n\r\n"), {.Error = "NUL in http header value"}},
        // Peer bytes in failure texts are quoted and escaped.
        {"control bytes in a chunk size", Resp, chunkedHead + "5\x1b[2J\r\nhello\r\n0\r\n\r\n",
         {.Error = "can not parse chunk length(\"5\\x1B[2J\")"}},
        {"control bytes after chunk data", Resp, chunkedHead + "5\r\nhello\x1b[2J\r\n0\r\n\r\n",
         {.Error = "malformed http chunk end(\"\\x1B[2J\")"}},
    };
    // Each row names its role, so a status line can be read as a request and refused as one.
    for (const auto& c : cases) {
        ExpectFramedAlike(c.Type, c.Name, c.Text, c.Want);
    }
}

// An answer to HEAD, like a 1xx, 204 or 304 answer, ends with its head
// whatever its headers say (RFC 9110 9.3.2, 15.4.5); the body limit applies
// only to a body that follows, so a Content-Length of what the answer stands
// for passes.
TEST(HttpInputTest, BothReadersEndAnswersWithoutABodyAtTheirHead) {
    // 3221225472 is three times MaxBodyBytes; only rows where a body follows must refuse it.
    const TString overLimit = "Content-Length: 3221225472\r\n\r\nNEXT";
    // No body, and the four bytes after the head left for the next message.
    const TFramed none{"", "NEXT"};
    // The length beyond 64 bits is refused even when answering HEAD, so the value is checked
    // whether or not a body follows.
    const struct {
        const char* Name;
        bool AnswersHead;
        TString Text;
        TFramed Want;
    } cases[] = {
        {"HEAD, a length", true, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nNEXT", none},
        {"HEAD, chunked", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nNEXT", none},
        {"HEAD, neither", true, "HTTP/1.0 200 OK\r\n\r\nNEXT", none},
        {"HEAD, an error status", true, "HTTP/1.1 404 Not Found\r\nContent-Length: 153\r\n\r\nNEXT", none},
        {"HEAD, a length over the body limit", true, "HTTP/1.1 200 OK\r\n" + overLimit, none},
        {"304, a length over the body limit", false, "HTTP/1.1 304 Not Modified\r\n" + overLimit, none},
        {"204, a length over the body limit", false, "HTTP/1.1 204 No Content\r\n" + overLimit, none},
        {"200, a length over the body limit", false, "HTTP/1.1 200 OK\r\n" + overLimit,
         {.Error = "http body too large: Content-Length \"3221225472\""}},
        {"a length beyond 64 bits", true, "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
         {.Error = "http body too large"}},
        {"GET, a length", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nNEXT", {"NE", "XT"}},
    };
    for (const auto& c : cases) {
        ExpectFramedAlike(EHttpMessage::Response, c.Name, c.Text, c.Want, c.AnswersHead);
    }
}

// Content-coding names as both readers take them: case-insensitive, "x-gzip"
// is "gzip" and "x-deflate" "deflate" (RFC 9110 8.4.1), "deflate" zlib-wrapped
// or raw as its first bytes tell; a coding neither knows is refused, never
// handed over as the body. The bodies come from gzip, Python's zlib and brotli.
TEST(HttpInputTest, BothReadersDecodeTheSameCodingNames) {
    // Each peer command turns this text into one coded body, and every row that succeeds must
    // decode back to it.
    const std::string text = "coded body, coded body, coded body";
    // Runs a command on the text and expects a zero status; the output is returned even when the
    // status check fails.
    const auto peer = [&](const std::string& command) {
        int status = 0;
        const std::string out = NStreamsTesting::RunPeer(command, text, &status);
        EXPECT_EQ(status, 0) << command;
        return TString(out.data(), out.size());
    };
    const auto python = [&](const std::string& code) {
        // python3 reads the text from stdin and writes the coded bytes that code produces.
        return peer("/usr/bin/python3 -c 'import sys, zlib; d = sys.stdin.buffer.read(); " + code + "'");
    };
    const TString gzip = peer("gzip -c");
    const TString zlib = python("sys.stdout.buffer.write(zlib.compress(d))");
    // A wbits of -15 makes zlib write raw deflate with no wrapper.
    const TString raw = python("c = zlib.compressobj(6, zlib.DEFLATED, -15); sys.stdout.buffer.write(c.compress(d) + c.flush())");
    const TString brotli = peer("brotli -c");
    // Unknown-coding rows expect this prefix followed by the coding as named.
    const TString unsupported = "Unsupported content-encoding method: ";
    // The rows show that "deflate" takes a zlib-wrapped, raw or even gzip body, while "gzip"
    // refuses raw deflate, and a list of two codings is taken as one unknown name.
    const struct {
        const char* Coding;
        const char* Of;  // what made the body
        TString Body;
        TString Error;   // empty: the body decodes to the text
    } cases[] = {
        {"gzip", "gzip", gzip, ""},
        {"GZIP", "gzip", gzip, ""},
        {"x-gzip", "gzip", gzip, ""},
        {"X-Gzip", "gzip", gzip, ""},
        {"gzip", "zlib", zlib, ""},
        {"deflate", "zlib", zlib, ""},
        {"Deflate", "raw deflate", raw, ""},
        {"x-deflate", "raw deflate", raw, ""},
        {"deflate", "gzip", gzip, ""},
        {"BR", "brotli", brotli, ""},
        {"Identity", "nothing", TString(text), ""},
        {"none", "nothing", TString(text), ""},
        {"gzip", "raw deflate", raw, "inflate error"},
        {"compress", "gzip", gzip, unsupported + "compress"},
        {"gzip, br", "gzip", gzip, unsupported + "gzip, br"},
        {"z-nosuch", "gzip", gzip, unsupported},
    };
    for (const auto& c : cases) {
        // Content-Length is the coded body's size, so the readers frame exactly the bytes the peer
        // made.
        const TString message = TString("HTTP/1.1 200 OK\r\nContent-Encoding: ") + c.Coding + "\r\nContent-Length: " +
                                std::to_string(c.Body.size()).c_str() + "\r\n\r\n" + c.Body;
        // A row that succeeds reads the text on a kept-alive HTTP/1.1 answer.
        const TRead want = c.Error.empty() ? TRead{TString(text), true} : TRead{.Error = c.Error};
        const TString name = TString(c.Coding) + " over " + c.Of;
        ExpectRead(ReadWithParser(THttpPushParser::Response, message), want, name + " (push parser)");
        ExpectRead(ReadWithInput(EHttpMessage::Response, message), want, name + " (input)");
    }
}

// Where no content comes (the answer to HEAD, a 1xx, 204 or 304, a length
// of 0, an empty chunked body, a body that ends at once), both readers decode
// nothing, whatever the coding names, as curl and Python's http.client read
// such answers: an empty br, k-lzma or zstd body is no coded data, and no
// coding is looked up. Where content comes, a coding neither knows fails.
TEST(HttpInputTest, BothReadersDecodeNothingWhereNoContentComes) {
    // Known and unknown codings alike; none of them may be looked up where no body comes.
    const char* const codings[] = {"br",      "k-lzma", "zstd", "K-BZIP2",  "gzip",    "x-gzip",
                                   "deflate", "z-lz4",  "lz4",  "z-nosuch", "identity"};
    const struct {
        const char* Name;
        EHttpMessage Type;
        bool AnswersHead;
        TString Head;  // up to the Content-Encoding field
        TString Rest;  // after it
    } framings[] = {
        {"HEAD", EHttpMessage::Response, true, "HTTP/1.1 200 OK\r\n", "Content-Length: 25\r\n\r\n"},
        {"HEAD, chunked", EHttpMessage::Response, true, "HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n\r\n"},
        {"304", EHttpMessage::Response, false, "HTTP/1.1 304 Not Modified\r\n", "Content-Length: 25\r\n\r\n"},
        {"204", EHttpMessage::Response, false, "HTTP/1.1 204 No Content\r\n", "\r\n"},
        {"103", EHttpMessage::Response, false, "HTTP/1.1 103 Early Hints\r\n", "\r\n"},
        {"200, length 0", EHttpMessage::Response, false, "HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n\r\n"},
        {"200, no chunk", EHttpMessage::Response, false, "HTTP/1.1 200 OK\r\n",
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"200 to the end, which comes at once", EHttpMessage::Response, false, "HTTP/1.0 200 OK\r\n", "\r\n"},
        {"POST, length 0", EHttpMessage::Request, false, "POST /a HTTP/1.1\r\n", "Content-Length: 0\r\n\r\n"},
        {"GET", EHttpMessage::Request, false, "GET /a HTTP/1.1\r\n", "\r\n"},
    };
    for (const char* coding : codings) {
        for (const auto& f : framings) {
            // The Content-Encoding field goes between the first line and the framing fields.
            const TString text = f.Head + "Content-Encoding: " + coding + "\r\n" + f.Rest;
            const TString name = TString(f.Name) + ", " + coding;
            const auto type = f.Type == EHttpMessage::Request ? THttpPushParser::Request : THttpPushParser::Response;
            // Both readers must give neither a failure nor a body.
            for (const TRead& read :
                 {ReadWithParser(type, text, f.AnswersHead), ReadWithInput(f.Type, text, f.AnswersHead)}) {
                EXPECT_STREQ(read.Error.c_str(), "") << name;
                EXPECT_STREQ(read.Body.c_str(), "") << name;
            }
        }
    }
    // With a body present, the coding is looked up, and an unknown one fails in either reader
    // under every framing.
    const struct {
        const char* Name;
        TString Text;
        TString Error;
    } withContent[] = {
        {"unknown coding", "HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\nContent-Length: 1\r\n\r\nz",
         "Unsupported content-encoding method: zstd"},
        {"unknown coding, chunked",
         "HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1\r\nz\r\n0\r\n\r\n",
         "Unsupported content-encoding method: zstd"},
        {"unknown coding, to the end", "HTTP/1.0 200 OK\r\nContent-Encoding: zstd\r\n\r\nz",
         "Unsupported content-encoding method: zstd"},
        {"a byte that is no lzma header", "HTTP/1.1 200 OK\r\nContent-Encoding: k-lzma\r\nContent-Length: 1\r\n\r\nz",
         "can't read lzma header"},
    };
    for (const auto& c : withContent) {
        ExpectRead(ReadWithParser(THttpPushParser::Response, c.Text), {.Error = c.Error},
                   TString(c.Name) + " (push parser)");
        ExpectRead(ReadWithInput(EHttpMessage::Response, c.Text), {.Error = c.Error}, TString(c.Name) + " (input)");
    }
}

// An empty Content-Length or chunk-size line is a framing failure in both
// readers, whatever its text.
TEST(HttpInputTest, EmptyLengthsAreParseFailuresInBothReaders) {
    // THttpInput fails at different points: the Content-Length row in the constructor, the chunk
    // rows during ReadAll. The one EXPECT_THROW expression covers both.
    const struct {
        const char* Name;
        TStringBuf Text;
    } cases[] = {
        {"empty Content-Length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n"},
        {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n\r\n"},
        {"empty chunk size after data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // Parse alone must throw, since the framing failure is found while bytes are pushed.
        THttpPushParser parser(THttpPushParser::Response);
        EXPECT_THROW(parser.Parse(c.Text.data(), c.Text.size()), THttpParseException) << c.Name;
        TMemoryInput in(c.Text);
        EXPECT_THROW(THttpInput(&in, EHttpMessage::Response).ReadAll(), THttpParseException) << c.Name;
    }
}

TEST(HttpInputTest, TrailersAndTheNextMessage) {
    // TPiecesInput cannot give bytes back, so THttpInput reads through its own buffer. Each read
    // returns one piece, and the first piece is the whole first message, so the buffer never holds
    // the second.
    TPiecesInput in({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\nX-U:  2 \r\n\r\n",
                     "HTTP/1.1 204 No content\r\n\r\n"});
    THttpInput http(&in, EHttpMessage::Response);
    // Trailers stay absent until the body has been read to its end.
    EXPECT_FALSE(http.Trailers());
    EXPECT_EQ(http.ReadAll(), "abc");
    ASSERT_TRUE(http.Trailers());
    ASSERT_EQ(http.Trailers()->Count(), 2u);
    // Trailer values are trimmed: "X-U:  2 " comes out as "X-U: 2".
    EXPECT_EQ((*http.Trailers())[1].ToString(), "X-U: 2");
    EXPECT_EQ(in.Rest(), "HTTP/1.1 204 No content\r\n\r\n");

    // A body framed by length gets an empty trailer list once it is read.
    TMemoryInput plain(TStringBuf("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab"));
    THttpInput fixed(&plain, EHttpMessage::Response);
    EXPECT_EQ(fixed.ReadAll(), "ab");
    ASSERT_TRUE(fixed.Trailers());
    EXPECT_TRUE(fixed.Trailers()->Empty());
}

namespace {
    // Trailers holds each trailer field's text followed by ';'.
    struct TMessage {
        TString FirstLine;
        TString Body;
        TString Trailers = {};
    };

    // Reads messages from `slave` until it ends, each through a THttpInput of its own.
    std::vector<TMessage> ReadMessages(IInputStream* slave, EHttpMessage type) {
        std::vector<TMessage> messages;
        while (true) {
            // The optional lets the loop catch a failed construction and stop, while a THttpInput
            // that was made stays in scope for ReadAll.
            std::optional<THttpInput> http;
            try {
                http.emplace(slave, type);
            } catch (const THttpReadException&) {
                break;  // the slave ended between messages
            }
            // ReadAll reads the body to its end, so Trailers() is present by the loop below and
            // may be dereferenced.
            TMessage message{http->FirstLine(), http->ReadAll()};
            for (const THttpHeaderField& field : *http->Trailers()) {
                message.Trailers += field.ToString() + ";";
            }
            messages.push_back(message);
        }
        return messages;
    }
}  // namespace

// Pipelined or kept-alive messages that reach the reader in one read: each
// is read whole from the connection, nothing of the next is lost.
TEST(HttpInputTest, PipelinedMessagesInOneReadAreEachReadWhole) {
    // In the responses, the 204 and 304 answers end at their heads whatever Content-Length says.
    // The last HTTP/1.0 answer has no length and takes everything after it, including text that
    // looks like another response.
    const struct {
        TStringBuf Name;
        EHttpMessage Type;
        TString Text;
        std::vector<TMessage> Messages;
    } cases[] = {
        {"responses", EHttpMessage::Response,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n"
         "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n"
         "HTTP/1.1 304 Not Modified\r\n\r\n"
         "HTTP/1.0 200 OK\r\n\r\nto the end\r\nHTTP/1.1 200 OK\r\n\r\n",
         {{"HTTP/1.1 200 OK", "hello"},
          {"HTTP/1.1 200 OK", "abcde", "X-T: 1;X-U: 2;"},
          {"HTTP/1.1 204 No Content", ""},
          {"HTTP/1.1 304 Not Modified", ""},
          {"HTTP/1.0 200 OK", "to the end\r\nHTTP/1.1 200 OK\r\n\r\n"}}},
        {"requests", EHttpMessage::Request,
         "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"
         "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"
         "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n0\r\nT: 1\r\n\r\n",
         {{"POST /a HTTP/1.1", "xyz"}, {"GET /b HTTP/1.1", ""}, {"PUT /c HTTP/1.1", "wiki", "T: 1;"}}},
    };
    // The sizes must match before fields are compared; ASSERT leaves the lambda on a mismatch.
    const auto expect = [](const std::vector<TMessage>& got, const std::vector<TMessage>& want, TStringBuf what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].FirstLine, want[i].FirstLine) << what << " " << i;
            EXPECT_EQ(got[i].Body, want[i].Body) << what << " " << i;
            EXPECT_EQ(got[i].Trailers, want[i].Trailers) << what << " " << i;
        }
    };
    for (const auto& c : cases) {
        // A memory input is read through its own storage.
        TMemoryInput memory(c.Text);
        expect(ReadMessages(&memory, c.Type), c.Messages, c.Name);
        // A connection: all in one read, in reads of a few bytes, and one byte a read.
        for (const size_t step : {c.Text.size(), size_t(7), size_t(1)}) {
            TScriptedInput socket(std::string(c.Text), step);
            // A one-byte step gets a 16-byte buffer so lines span many refills; larger steps use
            // the default 8192.
            THttpConnectionInput conn(&socket, step == 1 ? 16 : 8192);
            expect(ReadMessages(&conn, c.Type), c.Messages, TString(c.Name) + " step " + TString(std::to_string(step)));
        }
    }

    // Bytes of the next message that came with this one wait in the
    // connection, where a server sees that no wait for the socket is due.
    TScriptedInput socket("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
    // One connection buffer serves both readers, and the first reader must leave the second
    // request in it.
    THttpConnectionInput conn(&socket);
    {
        // The block destroys the first reader before the buffer is checked.
        THttpInput first(&conn, EHttpMessage::Request);
        EXPECT_EQ(first.ReadAll(), "");
    }
    // 19 bytes: the second request line of 15 bytes and its two CR LF pairs, read from the socket
    // together with the first request.
    EXPECT_EQ(conn.Buffered(), 19u);
    THttpInput second(&conn, EHttpMessage::Request);
    EXPECT_EQ(second.FirstLine(), "GET /2 HTTP/1.1");
    // Reading the second head consumed every buffered byte.
    EXPECT_EQ(conn.Buffered(), 0u);
}

// A first line or header line without end is refused once it passes the cap,
// having read about the cap from the slave, through a buffer of the reader's
// own or a connection's.
TEST(HttpInputTest, AnEndlessLineIsRefusedAtTheCap) {
    // Serves head, then 'x' forever. A read never comes back short and the stream never ends, so
    // only the header cap stops the reader.
    class TEndlessInput: public IInputStream {
    public:
        explicit TEndlessInput(TStringBuf head) : Head_(head) {}
        size_t Served = 0;

    protected:
        size_t DoRead(void* buf, size_t len) override {
            char* out = static_cast<char*>(buf);
            for (size_t i = 0; i < len; ++i) {
                out[i] = Served + i < Head_.size() ? Head_[Served + i] : 'x';
            }
            // Served counts every byte handed out, including bytes the reader holds but did not
            // use.
            Served += len;
            return len;
        }

    private:
        TStringBuf Head_;
    };
    // One head never ends its first line; the other never ends a header value.
    for (const TStringBuf head : {TStringBuf("GET /"), TStringBuf("GET / HTTP/1.1\r\nX: ")}) {
        for (const bool connection : {false, true}) {
            TEndlessInput endless(head);
            THttpConnectionInput conn(&endless);
            // A direct slave is read through THttpInput's own buffer; the other path goes through
            // a connection buffer.
            IInputStream* slave = connection ? static_cast<IInputStream*>(&conn) : &endless;
            try {
                THttpInput http(slave, EHttpMessage::Request);
                ADD_FAILURE() << head;
            } catch (const THttpParseException& exc) {
                EXPECT_TRUE(TStringBuf(exc.what()).Contains("http header block too large")) << exc.what();
            }
            // At most the 64 KiB cap plus one 8192-byte buffer fill may be drawn from the slave.
            EXPECT_LE(endless.Served, (64u << 10) + 8192u) << head;
        }
    }
}

TEST(HttpInputTest, ReadsHeadersIntoItsFields) {
    // Content-Length 3 frames "abc", and "def" stays in the stream.
    TMemoryInput in(TStringBuf("POST /x HTTP/1.1\r\nAccept-Encoding: GZIP;q=1, br , \r\nExpect: 100-Continue\r\n"
                               "Content-Length: 3\r\n\r\nabcdef"));
    THttpInput http(&in, EHttpMessage::Request);
    EXPECT_EQ(http.FirstLine(), "POST /x HTTP/1.1");
    EXPECT_EQ(http.Headers().Count(), 3u);
    EXPECT_TRUE(http.HasContentLength());
    EXPECT_EQ(http.ContentLength(), 3u);
    EXPECT_TRUE(http.Expect100Continue());
    EXPECT_FALSE(http.ContentEncoded());
    // Three encodings: gzip lower-cased with its parameter cut, br stripped, and an empty name
    // from the trailing comma.
    EXPECT_EQ(http.AcceptedEncodings().size(), 3u);
    for (TStringBuf name : {"gzip", "br", ""}) {
        EXPECT_TRUE(http.AcceptedEncodings().contains(TString(name))) << name;
    }
    EXPECT_EQ(http.ReadAll(), "abc");
}

TEST(HttpInputTest, GzipEndingBeforeTheChunkedBody) {
    // More bytes after the gzip member than the decoder's input buffer takes.
    const TString text = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n17\r\n" + GzipAbc +
                         "\r\n4000\r\n" + TString(0x4000, 'x') + "\r\n0\r\n\r\n";
    // The 23-byte member fills its chunk, and a 0x4000-byte chunk follows. The decoder's buffer
    // cannot take all of it, yet the bytes past the member are still found.
    const TRead read = ReadWithInput(EHttpMessage::Response, text);
    EXPECT_TRUE(read.Error.Contains("stream:223: some data remaining in TChunkedInput")) << read.Error;
}

TEST(HttpInputTest, BytesAfterTheGzipMemberFailAlikeHoweverTheyArrive) {
    // The decoder takes more than the member from its input when it can; what
    // it took past the member still counts as body left over.
    const TString head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Row one puts 4 junk bytes after the member in a chunk of size 1b, that is 27 bytes; row two
    // claims 40, that is 64 bytes, where 23 arrive.
    const struct {
        const char* Name;
        TString Text;
    } cases[] = {
        {"extra bytes in the member's chunk", head + "1b\r\n" + GzipAbc + "junk\r\n0\r\n\r\n"},
        {"a chunk that claims more than arrives", head + "40\r\n" + GzipAbc + "\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // Steps of 1, 2 and 7 bytes, and the whole text at once, must all end in the same failure.
        for (size_t step : {size_t{1}, size_t{2}, size_t{7}, c.Text.size()}) {
            TScriptedInput in(std::string(c.Text), step);
            TString error;
            try {
                THttpInput http(&in, EHttpMessage::Response);
                http.ReadAll();
            } catch (const std::exception& exc) {
                error = exc.what();
            }
            EXPECT_TRUE(error.Contains("stream:223: some data remaining in TChunkedInput")) << c.Name << ", step " << step << ": " << error;
        }
    }
}

TEST(HttpInputTest, StatusCodeFromFirstLine) {
    EXPECT_EQ(StatusCodeFromFirstLine("HTTP/1.1 404 Not found"), 404u);
    // Blanks around the code are stripped.
    EXPECT_EQ(StatusCodeFromFirstLine("HTTP/1.1   200   OK"), 200u);
    EXPECT_EQ(StatusCodeFromFirstLine("HTTP/1.1 200"), 200u);
    // With no numeric field, the number parser's own exception escapes.
    EXPECT_THROW(StatusCodeFromFirstLine("HTTP/1.1 OK"), TFromStringException);
}

TEST(ChunkedInputTest, LeavesTheSlaveAfterTheMessage) {
    // The chunk extension ";a=b" and the trailer are consumed, and "NEXT" is left in the memory
    // input after the message.
    TMemoryInput in(TStringBuf("4;a=b\r\nwiki\r\n5\r\npedia\r\n0\r\nT: 1\r\n\r\nNEXT"));
    TChunkedInput chunked(&in);
    EXPECT_EQ(chunked.ReadAll(), "wikipedia");
    EXPECT_EQ(in.ReadAll(), "NEXT");
}

TEST(ChunkedInputTest, RefusesBadFraming) {
    struct TCase {
        TString Text;
        TStringBuf Error;
    };
    // Rows: empty size lines, a signed size, data cut inside a chunk, data ending before its line
    // end, a size over the body bound, and a trailer block over the header cap.
    const TCase cases[] = {
        {"\r\n\r\n", "chunk:11: can not parse chunk length(empty string)"},
        {"\r\n5\r\nhello\r\n0\r\n\r\n", "chunk:11: can not parse chunk length(empty string)"},
        {"+5\r\nhello\r\n0\r\n\r\n", "chunk:33: can not parse chunk length(\"+5\")"},
        {"5\r\nhel", "chunk:88: malformed http chunk"},
        {"5\r\nhello", "can not read line from stream"},
        {"ffffffffffffffff\r\n", "http body too large"},
        {"1\r\na\r\n0\r\n" + TString("X: ") + TString(70000, 'x'), "http header block too large"},
    };
    for (const TCase& c : cases) {
        TMemoryInput in(c.Text.View());
        TChunkedInput chunked(&in);
        try {
            chunked.ReadAll();
            ADD_FAILURE() << c.Text;
        } catch (const kexception& exc) {
            EXPECT_TRUE(TStringBuf(exc.what()).Contains(c.Error)) << exc.what();
        }
    }
}

// Both readers make the same body of every recorded message.
TEST(HttpInputTest, FixturesReadAsThePushParserReadsThem) {
    // Each recorded message must give the same body and keep-alive in both readers.
    for (const auto& fixture : NHttpTesting::LoadFixtures()) {
        const TRead parsed =
            ReadWithParser(fixture.Request ? THttpPushParser::Request : THttpPushParser::Response, fixture.Bytes);
        TMemoryInput in(fixture.Bytes.data(), fixture.Bytes.size());
        THttpInput http(&in, fixture.Request ? EHttpMessage::Request : EHttpMessage::Response);
        EXPECT_EQ(http.ReadAll(), parsed.Body) << fixture.Name;
        EXPECT_EQ(http.IsKeepAlive(), parsed.KeepAlive) << fixture.Name;
        // Every fixture is read to its end, so its trailers are present.
        EXPECT_TRUE(http.Trailers()) << fixture.Name;
    }
}

namespace {
    // A gzip member (RFC 1952) of `text` behind `empty` empty stored deflate
    // blocks (RFC 1951) of 5 bytes each: it grows on the wire, not decoded.
    TString StuffedGzip(TStringBuf text, size_t empty) {
        // Appends the low 16 bits of v as two little-endian bytes.
        const auto le16 = [](TString& out, ui32 v) {
            out.push_back(static_cast<char>(v & 0xFF));
            out.push_back(static_cast<char>(v >> 8 & 0xFF));
        };
        TString out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
        // Each empty stored block is 5 bytes, so 60 of them add 300 bytes that decode to nothing.
        for (size_t i = 0; i < empty; ++i) {
            out.append("\x00\x00\x00\xff\xff", 5);
        }
        // The final stored block: a header byte, LEN and its ones' complement NLEN, then the text
        // uncompressed.
        out.push_back('\x01');
        le16(out, static_cast<ui32>(text.size()));
        le16(out, static_cast<ui32>(text.size()) ^ 0xFFFF);
        out += text;
        const auto crc = static_cast<ui32>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
        // The trailer writes the CRC-32 and then the text size, each as a 32-bit little-endian
        // value made of two 16-bit halves.
        for (const ui32 v : {crc, static_cast<ui32>(text.size())}) {
            le16(out, v & 0xFFFF);
            le16(out, v >> 16);
        }
        return out;
    }

    TString Gzipped(TStringBuf text) {
        TString out;
        TStringOutput sink(out);
        TZLibCompress gzip(&sink, ZLib::GZip);
        gzip.Write(text.data(), text.size());
        // Finish ends the member, so out holds a complete gzip stream.
        gzip.Finish();
        return out;
    }

    // Splits the body into chunks of at most 100 bytes with hexadecimal size lines. 250 bytes give
    // sizes 64, 64 and 32, then the last chunk and an empty trailer block.
    TString Chunked(TStringBuf body) {
        TString out;
        for (size_t at = 0; at < body.size(); at += 100) {
            const TStringBuf piece = body.substr(at, 100);
            char size[8];
            snprintf(size, sizeof(size), "%zx", piece.size());
            out += TString(size) + "\r\n" + piece + "\r\n";
        }
        return out + "0\r\n\r\n";
    }
}  // namespace

// A caller's bound on one message counts the body with its transfer coding
// removed and the decoded body, however the body is framed, and both readers
// draw it alike: a gzip body of empty blocks that decodes to a few bytes is
// refused for its coded size.
TEST(HttpInputTest, LimitBodyBoundsOneMessageAsThePushParserDoes) {
    // With "{}" and 60 empty blocks, n = 10 + 300 + 5 + 2 + 8 = 325 bytes on the wire for 2
    // decoded bytes.
    const TString stuffed = StuffedGzip("{}", 60);
    const ui64 n = stuffed.size();
    const TString x100 = Gzipped(TString(100, 'x'));
    // The coded 100 x's must be under 99 bytes, so a bound of 99 fails on the decoded size and not
    // on the coded one.
    ASSERT_LT(x100.size(), 99u);
    // "lz4" is a single block, decoded whole: its size is refused before it is made.
    const NBlockCodecs::ICodec* lz4 = NBlockCodecs::CodecByName("lz4");
    // The buffer is sized by EncodeBound, then cut to what Encode wrote.
    TString lz4x100(lz4->EncodeBound(TString(100, 'x')), '\0');
    lz4x100.resize(lz4->Encode(TString(100, 'x'), lz4x100.Detach()));
    ASSERT_LT(lz4x100.size(), 99u);
    const TString lz4Head = "HTTP/1.1 200 OK\r\nContent-Encoding: LZ4\r\nContent-Length: " +
                            TString(std::to_string(lz4x100.size())) + "\r\n\r\n";
    const TString gzip = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";
    const TString length = gzip + "Content-Length: ";
    const TString chunked = gzip + "Transfer-Encoding: chunked\r\n\r\n";
    const TString toEnd = "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n";
    // A bound of n lets the stuffed body through and n - 1 refuses it under every framing, because
    // the coded size counts even though only 2 bytes decode.
    const struct {
        TString Message;
        ui64 Bound;
        bool Fits;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n12345678", 8, true},
        // The claim alone is refused.
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", 8, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked("12345678"), 8, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked("123456789"), 8, false},
        {"HTTP/1.0 200 OK\r\n\r\n12345678", 8, true},
        {"HTTP/1.0 200 OK\r\n\r\n123456789", 8, false},
        {length + TString(std::to_string(n)) + "\r\n\r\n" + stuffed, n, true},
        {length + TString(std::to_string(n)) + "\r\n\r\n" + stuffed, n - 1, false},
        {chunked + Chunked(stuffed), n, true},
        {chunked + Chunked(stuffed), n - 1, false},
        {toEnd + stuffed, n, true},
        {toEnd + stuffed, n - 1, false},
        // Decoded: 100 bytes from fewer on the wire.
        {chunked + Chunked(x100), 100, true},
        {chunked + Chunked(x100), 99, false},
        {toEnd + x100, 99, false},
        {lz4Head + lz4x100, 100, true},
        {lz4Head + lz4x100, 99, false},
        // 0 keeps the readers' own bounds.
        {toEnd + stuffed, 0, true},
    };
    for (const auto& c : cases) {
        for (const bool parser : {false, true}) {
            const TString what = TString(parser ? "push parser, " : "THttpInput, ") + TString(std::to_string(c.Bound)) + ": " +
                                 c.Message.substr(0, c.Message.find("\r\n\r\n"));
            TString body;
            try {
                if (parser) {
                    THttpPushParser reader(THttpPushParser::Response);
                    // The bound is set before any byte is pushed, just as THttpInput's LimitBody
                    // is called before the body is read.
                    reader.LimitBody(c.Bound);
                    if (!reader.Parse(c.Message.data(), c.Message.size())) {
                        reader.FinishAtEof();
                    }
                    reader.DecodeBody();
                    body = reader.DecodedContent();
                } else {
                    TMemoryInput in(c.Message);
                    THttpInput reader(&in, EHttpMessage::Response);
                    reader.LimitBody(c.Bound);
                    body = reader.ReadAll();
                }
                EXPECT_TRUE(c.Fits) << what;
                // A body that fits must be one of the plaintexts these rows carry.
                EXPECT_TRUE(body == "{}" || body == "12345678" || body == TString(100, 'x')) << what << ": " << body;
            } catch (const THttpBodyTooLargeException& exc) {
                EXPECT_FALSE(c.Fits) << what << ": " << exc.what();
            }
        }
    }
}
