#pragma once

// The framing rules that the push parser and THttpInput share, so that both
// find the end of a message at the same byte (two readers that disagree make
// request smuggling possible).
//
//   THttpFraming framing;
//   framing.AddContentLength("42");
//   framing.AddTransferEncoding("gzip, chunked");
//   framing.Chunked()   // true: Transfer-Encoding beats Content-Length
//   ParseFirstLine("HTTP/1.1 204 No Content", EHttpMessage::Request)   // throws

#include "library/cpp/http/io/headers.h"
#include "util/generic/strbuf.h"
#include "util/system/types.h"

// Which message a reader reads. The caller's role tells, never the bytes: a
// request whose first line looks like a status line is still a request.
enum class EHttpMessage : ui32 {
    Request = 0,
    Response = 1,
};

// How the body of a message ends.
enum class EHttpBody {
    None,     // right after the head
    Chunked,  // after the last chunk and the trailers
    Length,   // after Content-Length bytes
    ToEnd,    // at the end of the stream (responses only)
};

struct THttpVersion {
    ui32 Major = 1;
    ui32 Minor = 0;
};

// What the first line of a message tells the readers.
struct THttpFirstLine {
    THttpVersion Version;
    ui32 StatusCode = 0;  // responses only
};

// Parses a first line, without its line end, as the message type has it:
//   request:  method token, SP, target without SP, SP, "HTTP/" digit "." digit
//   response: "HTTP/" digit "." digit, SP, three digits (100-599), then SP
//             and any reason phrase, or nothing
// Anything else throws THttpParseException "Cannot parse first line: " with
// the cause and the first 80 bytes of the line, quoted and C-escaped; but a
// request's version may have any number of digits in each part. A message
// of another major version than 1 (HTTP/2.0 and its connection preface,
// HTTP/0.9, HTTP/10.1, a status line of HTTP/5.6) throws
// THttpVersionException "http version not supported: " and the version: we
// speak HTTP/1.x alone. A request of HTTP/1 with more digits ("HTTP/1.10")
// throws THttpBadVersionException "malformed http version: " and the version.
THttpFirstLine ParseFirstLine(TStringBuf line, EHttpMessage type);

// Empty lines a server skips where a request line is due (some clients send
// one after a body); one more is taken for the request line and refused.
inline constexpr ui32 MaxEmptyLinesBeforeRequest = 8;

// Whether `line`, read without its line end where the first line of a
// message of `type` is due, is to be skipped: an empty line before a request
// line, while `skipped` (which it counts) is below MaxEmptyLinesBeforeRequest.
// A status line is never skipped.
bool SkipBeforeFirstLine(TStringBuf line, EHttpMessage type, ui32& skipped) noexcept;

// The options of a message's Connection fields: one comma-separated list of
// case-insensitive options, however many fields carry it.
class THttpConnectionOptions {
public:
    // One Connection field.
    void Add(TStringBuf value);

    // Whether the connection stays open after a message of `version`: never
    // with "close" among the options; otherwise always from HTTP/1.1 on, and
    // for an earlier version only with "keep-alive".
    bool KeepAlive(const THttpVersion& version) const noexcept;

private:
    bool Close_ = false;
    bool KeepAlive_ = false;
};

// Whether an Expect field of a message of `version` asks for an interim
// "100 Continue": its list holds "100-continue" (any case) and the message is
// HTTP/1.1 or later (HTTP/1.0 knows no such expectation).
bool ExpectsContinue(TStringBuf value, const THttpVersion& version);

class THttpFraming {
public:
    // A Content-Length value: decimal digits only, or a list of equal such
    // values. A value that differs from an earlier one, a sign, blanks inside
    // a number or a value above 64 bits throw THttpParseException. The
    // caller deals with an empty value. The body limit applies in Body, to a
    // body that follows: a 304 or an answer to HEAD carries the length of
    // what it stands for.
    void AddContentLength(TStringBuf value);

    // One Transfer-Encoding header; several headers form one list.
    void AddTransferEncoding(TStringBuf value);

    bool HasContentLength() const noexcept { return HasContentLength_; }
    ui64 ContentLength() const noexcept { return ContentLength_; }
    bool HasTransferEncoding() const noexcept { return HasTransferEncoding_; }

    // The body is chunked: the last transfer coding is "chunked" and no other
    // is. Content-Length then does not count.
    bool Chunked() const noexcept { return HasTransferEncoding_ && ChunkedCount_ == 1 && LastChunked_; }

    // How the body ends once the head is read; status is the response's
    // code, answersHead that it answers a HEAD request. An answer to HEAD and
    // a 1xx, 204 or 304 response have no body whatever their headers say;
    // Transfer-Encoding beats Content-Length; a response with a coding other
    // than chunked, or with neither header, runs to the end of the stream; a
    // request with neither has no body. A request may carry no other
    // Transfer-Encoding than a lone final "chunked": throws THttpParseException.
    // A Content-Length body above the body limit throws
    // THttpBodyTooLargeException "http body too large: Content-Length ...".
    EHttpBody Body(EHttpMessage type, ui32 status, bool answersHead = false) const;

private:
    bool HasContentLength_ = false;
    ui64 ContentLength_ = 0;
    bool HasTransferEncoding_ = false;
    bool LastChunked_ = false;
    ui32 ChunkedCount_ = 0;
    bool OtherCoding_ = false;
};

// A chunk-size line without its line end: hexadecimal digits, then optional
// blanks or tabs and an optional ";" extension. Anything else, no digit at all,
// or a size that does not fit 64 bits throws THttpParseException
// "can not parse chunk length(...)" with the line quoted and C-escaped.
ui64 ParseChunkSize(TStringBuf line);

// A header or trailer field as both readers take it. Its name is a token:
// one or more of the letters, digits and "!#$%&'*+-.^_`|~"; anything else
// (white space before the colon, a CR, a control byte) throws
// THttpParseException "bad http header name": a byte one reader keeps in a
// name may end the line or the name for another. Its value holds no NUL
// (THttpParseException "NUL in http header value"): readers that end a
// string there see another value.
void CheckHeaderField(const THttpHeaderField& field);

// A line of a message outside its content (first line, header, chunk-size
// and trailer lines), without its line end, may hold no CR: a bare CR is a
// line end to some readers. Throws THttpParseException "bare CR in http line".
void CheckNoBareCr(TStringBuf line);
