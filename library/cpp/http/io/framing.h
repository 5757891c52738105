#pragma once

// The framing rules that the push parser and THttpInput share, so that both
// find the end of a message at the same byte (two readers that disagree make
// request smuggling possible).
//
//   THttpFraming framing;
//   framing.AddContentLength("42");
//   framing.AddTransferEncoding("gzip, chunked");
//   framing.Chunked()   // true: Transfer-Encoding beats Content-Length

#include "util/generic/strbuf.h"
#include "util/system/types.h"

class THttpFraming {
public:
    // A Content-Length value: decimal digits only, or a list of equal such
    // values. A value that differs from an earlier one, a sign, blanks inside
    // a number or a value above the body limit throw THttpParseException. The
    // caller deals with an empty value.
    void AddContentLength(TStringBuf value);

    // One Transfer-Encoding header; several headers form one list.
    void AddTransferEncoding(TStringBuf value);

    bool HasContentLength() const noexcept { return HasContentLength_; }
    ui64 ContentLength() const noexcept { return ContentLength_; }
    bool HasTransferEncoding() const noexcept { return HasTransferEncoding_; }

    // The body is chunked: the last transfer coding is "chunked" and no other
    // is. Content-Length then does not count.
    bool Chunked() const noexcept { return HasTransferEncoding_ && ChunkedCount_ == 1 && LastChunked_; }

    // A request may carry no other Transfer-Encoding: throws
    // THttpParseException when it has one that is not a lone final "chunked".
    void CheckRequest() const;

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
// "can not parse chunk length(...)".
ui64 ParseChunkSize(TStringBuf line);

// A header or trailer name is a token: one or more of the letters, digits and
// "!#$%&'*+-.^_`|~". Anything else (white space before the colon, a CR, a
// control byte) throws THttpParseException "bad http header name": a byte one
// reader keeps in a name may end the line or the name for another.
void CheckHeaderName(TStringBuf name);

// A line of a message outside its content (first line, header, chunk-size
// and trailer lines), without its line end, may hold no CR: a bare CR is a
// line end to some readers. Throws THttpParseException "bare CR in http line".
void CheckNoBareCr(TStringBuf line);

// A status code outside 100-599 throws THttpParseException "http status code
// out of range": what such a status means for the body is unknown.
void CheckStatusCode(ui32 code);
