#pragma once

// THttpPushParser: parses one HTTP/1.x request or response from blocks of
// bytes pushed in as they arrive; it never reads by itself.
//
//   THttpPushParser parser(THttpPushParser::Response);
//   while (!parser.Parse(buf, len)) { len = socket.Read(buf, sizeof(buf)); }
//   parser.DecodeBody();
//   Use(parser.DecodedContent());   // the next message starts ExtraDataSize() bytes before the end of buf

#include "library/cpp/http/io/framing.h"
#include "library/cpp/http/io/headers.h"
#include "util/generic/hash_set.h"
#include "util/generic/string.h"
#include "util/system/types.h"

class THttpPushParser {
public:
    enum EMessageType : ui32 {
        Request = 0,
        Response = 1,
    };

    // collectHeaders: fill Headers(); gzipAllowMultipleStreams: a gzip body may
    // hold several members; decodeContent: DecodeBody decodes at all; noBody:
    // the message has no body whatever its headers say (a reply to HEAD).
    explicit THttpPushParser(EMessageType type, bool collectHeaders = true, bool gzipAllowMultipleStreams = true,
                             bool decodeContent = true, bool noBody = false);

    // Parses the next block of the stream; true once the message is complete.
    // Bytes of the block beyond the message are not consumed: ExtraDataSize()
    // counts them. Throws THttpParseException (or the failures listed with
    // the steps) for a malformed or oversized message; a parser that has
    // thrown is not used again.
    bool Parse(const char* data, size_t len);

    // The stream ended before Parse returned true. Returns only when the body
    // runs to the end of the stream (the message is then complete); otherwise
    // throws THttpException "incompleted http response".
    void FinishAtEof();

    // Fills DecodedContent() from Content() by ContentEncoding(); once, after
    // completion. Empty content stays empty whatever the encoding names;
    // other content of an encoding it does not know throws
    // THttpParseException; a decoded body above the limit throws
    // THttpBodyTooLargeException.
    void DecodeBody();

    // Lowers both body bounds of this message (raw and decoded) to `bytes`
    // where they are higher; 0 changes nothing. Call before the head is
    // complete: a Content-Length above the bound is refused at the head.
    // Bodies over a bound throw THttpBodyTooLargeException.
    void LimitBody(ui64 bytes) noexcept;

    const TString& FirstLine() const noexcept { return FirstLine_; }
    const THttpHeaderList& Headers() const noexcept { return Headers_; }
    const THttpVersion& Version() const noexcept { return Version_; }
    ui32 StatusCode() const noexcept { return StatusCode_; }
    // The connection stays open after this message (THttpConnectionOptions).
    bool IsKeepAlive() const noexcept { return Connection_.KeepAlive(Version_); }
    // The message asks for "100 Continue" before its body (ExpectsContinue).
    bool Expect100Continue() const noexcept { return Expect100Continue_; }
    const TString& Content() const noexcept { return Content_; }
    const TString& DecodedContent() const noexcept { return DecodedContent_; }
    const TString& ContentEncoding() const noexcept { return ContentEncoding_; }
    const THashSet<TString>& AcceptedEncodings() const noexcept { return AcceptedEncodings_; }
    ui64 ExtraDataSize() const noexcept { return ExtraDataSize_; }
    // The first line and the headers have been read.
    bool HeadComplete() const noexcept { return Step_ != EStep::FirstLine && Step_ != EStep::Headers; }
    // A byte of the message itself has arrived, not just empty lines before it.
    bool Begun() const noexcept { return Step_ != EStep::FirstLine || !CurrentLine_.empty(); }
    // The framing headers of the head.
    const THttpFraming& Framing() const noexcept { return Framing_; }

private:
    enum class EStep {
        FirstLine,
        Headers,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailers,
        Content,
        Finished,
    };

    EHttpMessage MessageType() const noexcept;
    bool Run();
    bool ReadLine();
    void ParseFirstLine();
    bool ParseHeaders();
    void ParseHeader();
    void ApplyHeader(TStringBuf name, TStringBuf value);
    void EndOfHeaders();
    bool ParseChunked();
    bool ParseContent();
    bool Finish();
    void AppendContent(size_t len);

    EStep Step_ = EStep::FirstLine;
    const EMessageType Type_;
    const bool CollectHeaders_;
    const bool GzipAllowMultipleStreams_;
    const bool DecodeContent_;
    const bool NoBody_;
    ui64 MaxBody_;
    ui64 MaxDecodedBody_;
    const char* Begin_ = nullptr;
    const char* End_ = nullptr;
    TString CurrentLine_;
    TString HeaderLine_;
    // Bytes the current line may still take: the rest of the header budget
    // for the first line and the headers, a fresh one for each chunk line and
    // for the trailer block.
    ui64 LineBudget_;
    ui64 ExtraDataSize_ = 0;
    TString FirstLine_;
    THttpVersion Version_;
    ui32 StatusCode_ = 0;
    THttpHeaderList Headers_;
    ui32 EmptyLines_ = 0;
    THttpConnectionOptions Connection_;
    bool Expect100Continue_ = false;
    THashSet<TString> AcceptedEncodings_;
    TString ContentEncoding_;
    THttpFraming Framing_;
    EHttpBody Body_ = EHttpBody::None;
    ui64 LeftBytes_ = 0;
    TString Content_;
    TString DecodedContent_;
};
