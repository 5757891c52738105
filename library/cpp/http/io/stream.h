#pragma once

// THttpInput: the blocking reader of one HTTP/1.x message. The constructor
// reads the first line and the header block; the object then reads the body
// with the transfer coding and a known content encoding removed.
//
//   THttpInput in(&socketInput, EHttpMessage::Response);
//   ui32 status = StatusCodeFromFirstLine(in.FirstLine());
//   TString body = in.ReadAll();
//
// A slave that can give bytes back (an IZeroCopyInputFastReadTo: a memory
// input, a walk input over a connection) is read through its own storage, and
// the reader takes no byte past the end of its message: the next message of a
// connection, pipelined or kept alive, is read from the same slave.
//
//   THttpConnectionInput conn(&socketInput);   // one for the connection
//   while (...) { THttpInput in(&conn, EHttpMessage::Request); ... in.ReadAll(); }
//
// Any other slave is read through a buffer of the reader's own, and bytes of
// a next message that arrived with this one are lost with the reader.

#include <memory>

#include "library/cpp/http/io/framing.h"
#include "library/cpp/http/io/headers.h"
#include "util/generic/hash_set.h"
#include "util/generic/maybe.h"
#include "util/generic/ptr.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/stream/input.h"

// A connection's input read through a buffer that lives as long as the
// connection: the bytes after one message stay here for the next.
class THttpConnectionInput: public IWalkInput {
public:
    // The slave is not owned and must outlive the object.
    explicit THttpConnectionInput(IInputStream* slave, size_t bufLen = 8192);
    ~THttpConnectionInput() override;

    // Bytes read from the slave and not consumed yet: when there are any
    // (but empty lines before a request), the next message has begun to
    // arrive and no wait for the slave is due.
    size_t Buffered() const noexcept { return Len_; }
    // Those bytes themselves.
    TStringBuf BufferedBytes() const noexcept { return TStringBuf(Buf_, Len_); }

protected:
    // A large read with nothing buffered goes to the slave without a copy.
    size_t DoRead(void* buf, size_t len) override;
    size_t DoWalkNext(const void** ptr) override;

    IInputStream* const Slave_;
    std::unique_ptr<char[]> Storage_;
    const size_t BufLen_;
};

class THttpInput: public IInputStream {
public:
    // Reads the first line and the headers of a message of the given type
    // from slave, which must outlive the object; the body then ends as
    // THttpFraming::Body says (answersHead: the message answers a HEAD
    // request). Empty lines before a request line are skipped as
    // SkipBeforeFirstLine says. Throws THttpReadException when the stream ends
    // before the first line or before the empty line that ends the head,
    // THttpParseException for malformed or oversized framing (a first line
    // that ParseFirstLine refuses, a bare CR, a header field that
    // CheckHeaderField refuses, an empty Content-Length). A content coding
    // that MakeContentDecoder does not know throws THttpParseException at
    // the first read that finds a byte of the body (TContentDecoder).
    THttpInput(IInputStream* slave, EHttpMessage type, bool answersHead = false);
    ~THttpInput() override;

    const TString& FirstLine() const noexcept;
    const THttpHeaderList& Headers() const noexcept;
    // Present once the body has been read to its end: the chunked trailers,
    // or an empty list.
    const TMaybe<THttpHeaderList>& Trailers() const noexcept;
    // The connection stays open after this message (THttpConnectionOptions).
    bool IsKeepAlive() const noexcept;
    const THashSet<TString>& AcceptedEncodings() const noexcept;
    bool HasContentLength() const noexcept;
    ui64 ContentLength() const noexcept;
    // A body may follow and is read through a content decoder.
    bool ContentEncoded() const noexcept;
    // The message asks for "100 Continue" before its body (ExpectsContinue).
    bool Expect100Continue() const noexcept;
    // How the body ends: ToEnd only when the connection's end ends it.
    EHttpBody Body() const noexcept;

    // Lowers both body bounds of this message (the body with its transfer
    // coding removed, and the decoded body) to `bytes` where they are
    // higher; 0 changes nothing. Call before the body is read. A body over a
    // bound throws THttpBodyTooLargeException: at the first read when its
    // Content-Length claims more, else once the byte past the bound arrives.
    void LimitBody(ui64 bytes) noexcept;

protected:
    size_t DoRead(void* buf, size_t len) override;
    size_t DoSkip(size_t len) override;

private:
    class TImpl;
    THolder<TImpl> Impl_;
};

// The status code of a status line: the second blank-separated field.
// Throws the number parser's failure when it is not a decimal number.
ui32 StatusCodeFromFirstLine(TStringBuf line);
