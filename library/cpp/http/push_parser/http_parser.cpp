/*
 * Parses one HTTP/1.x message from blocks of bytes the caller pushes. Run is a state machine over
 * Step_: first the first line, then header lines folded and applied one by one, then a body that
 * THttpFraming classifies as chunked, fixed length, read to end of stream, or none. Each Parse
 * call points Begin_/End_ at the new block and resumes at the saved step. Partial lines wait in
 * CurrentLine_ and partial bodies in Content_ across calls. Finish records how many bytes of the
 * last block follow the message, and DecodeBody later turns Content_ into DecodedContent_ by the
 * Content-Encoding.
 */
#include "library/cpp/http/push_parser/http_parser.h"

#include <cstring>

#include "library/cpp/http/io/compression.h"
#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/io/limits.h"
#include "library/cpp/http/io/text.h"
#include "util/stream/mem.h"
#include "util/stream/str.h"
#include "util/string/ascii.h"
#include "util/string/cast.h"

namespace {
    // Names this source in the throw locations below; the tests match error texts such as
    // "http_parser:333".
    constexpr TStringBuf ParserFile = "library/cpp/http/push_parser/http_parser";

    // Reads the whole of a decoder, refusing a decoded body above the limit.
    TString ReadDecoded(IInputStream& decoder, ui64 limit) {
        // THttpBoundedInput caps the bytes read from the decoder at limit, so a body that expands
        // past it throws instead of growing. The label names the stream in that failure.
        THttpBoundedInput bounded(&decoder, limit, "decoded http body");
        TString out;
        TStringOutput sink(out);
        bounded.ReadAll(sink);
        return out;
    }
}  // namespace

// Both body bounds start at the library limits, and only LimitBody can lower them. LineBudget_
// starts as the whole header allowance, which the first line and every header line share.
THttpPushParser::THttpPushParser(EMessageType type, bool collectHeaders, bool gzipAllowMultipleStreams,
                                 bool decodeContent, bool noBody)
    : Type_(type)
    , CollectHeaders_(collectHeaders)
    , GzipAllowMultipleStreams_(gzipAllowMultipleStreams)
    , DecodeContent_(decodeContent)
    , NoBody_(noBody)
    , MaxBody_(NHttpLimits::MaxBodyBytes)
    , MaxDecodedBody_(NHttpLimits::MaxDecodedBodyBytes)
    , LineBudget_(NHttpLimits::MaxHeaderBytes) {
    // Reserves room for typical lines up front, so short lines append without regrowing.
    HeaderLine_.reserve(128);
    FirstLine_.reserve(128);
}

bool THttpPushParser::Parse(const char* data, size_t len) {
    // Only the block pointers change. The step and any half-read line or body carry over from the
    // previous call, so a message split anywhere resumes where it stopped.
    Begin_ = data;
    End_ = data + len;
    return Run();
}

// Loops while a step completes and moves to the next. It returns false when the block runs out
// mid-step and true once Finish has run. Body steps return directly because ParseChunked and
// ParseContent consume the rest of the block themselves.
bool THttpPushParser::Run() {
    while (true) {
        switch (Step_) {
            case EStep::FirstLine:
                if (!ReadLine()) {
                    return false;
                }
                // Empty lines before a request line are dropped here, and SkipBeforeFirstLine
                // counts them in EmptyLines_. When it declines, the line, even an empty one, goes
                // to ParseFirstLine and fails there.
                if (SkipBeforeFirstLine(CurrentLine_, MessageType(), EmptyLines_)) {
                    CurrentLine_.clear();
                    break;
                }
                ParseFirstLine();
                Step_ = EStep::Headers;
                break;
            case EStep::Headers:
                // ParseHeaders returns true after EndOfHeaders has set the body step, so the loop
                // goes on into that step with the same block.
                if (!ParseHeaders()) {
                    return false;
                }
                break;
            case EStep::ChunkSize:
            case EStep::ChunkData:
            case EStep::ChunkEnd:
            case EStep::Trailers:
                return ParseChunked();
            case EStep::Content:
                return ParseContent();
            case EStep::Finished:
                return Finish();
        }
    }
}

// Moves the bytes up to and including the next '\n' into CurrentLine_, charging them to
// LineBudget_ before copying. A line with no '\n' yet is kept and false is returned, so the next
// block continues it. Example: with a budget of 10, the block "ab\r\ncd" takes 4 bytes, leaves a
// budget of 6 and yields the line "ab".
bool THttpPushParser::ReadLine() {
    const size_t left = End_ - Begin_;
    const char* newline = left ? static_cast<const char*>(std::memchr(Begin_, '\n', left)) : nullptr;
    const char* lineEnd = newline ? newline : End_;
    const size_t taken = lineEnd - Begin_ + (newline ? 1 : 0);
    // The line end counts against the budget too. Because a partial line is charged as it arrives,
    // the limit holds for lines split across blocks.
    if (taken > LineBudget_) {
        const bool header = Step_ == EStep::FirstLine || Step_ == EStep::Headers;
        throw TThrowLocation{ParserFile, 140} + THttpParseException()
            << (header ? "http header block too large" : Step_ == EStep::Trailers ? "http trailer block too large"
                                                                                   : "http chunk line too long");
    }
    LineBudget_ -= taken;
    CurrentLine_.append(Begin_, lineEnd - Begin_);
    Begin_ += taken;
    if (!newline) {
        return false;
    }
    // Only a single '\r' directly before the '\n' is removed, so both CRLF and bare LF line ends
    // work. The remaining text then goes to CheckNoBareCr.
    if (!CurrentLine_.empty() && CurrentLine_.back() == '\r') {
        CurrentLine_.resize(CurrentLine_.size() - 1);
    }
    CheckNoBareCr(CurrentLine_.View());
    return true;
}

EHttpMessage THttpPushParser::MessageType() const noexcept {
    return Type_ == Request ? EHttpMessage::Request : EHttpMessage::Response;
}

// Swap leaves the line in FirstLine_ for FirstLine() and hands the reserved buffer to
// CurrentLine_, which is then emptied for the header lines.
void THttpPushParser::ParseFirstLine() {
    FirstLine_.Swap(CurrentLine_);
    CurrentLine_.clear();
    const THttpFirstLine first = ::ParseFirstLine(FirstLine_, MessageType());
    Version_ = first.Version;
    StatusCode_ = first.StatusCode;
}

// Applies each header one line late. A line starting with a space or tab is appended to the
// pending HeaderLine_ as a continuation; any other line first flushes the pending one through
// ParseHeader and then becomes pending itself. The empty line flushes the last header and ends the
// block. In Trailers, that empty line completes the message instead of choosing a body.
bool THttpPushParser::ParseHeaders() {
    while (true) {
        if (!ReadLine()) {
            return false;
        }
        if (CurrentLine_.empty()) {
            ParseHeader();
            if (Step_ == EStep::Trailers) {
                return Finish();
            }
            EndOfHeaders();
            return true;
        }
        if (CurrentLine_[0] == ' ' || CurrentLine_[0] == '\t') {
            // The continuation keeps its leading blank, so "X-A: one" followed by "\ttwo " folds
            // into one value.
            HeaderLine_.append(CurrentLine_.View());
        } else {
            ParseHeader();
            HeaderLine_.Swap(CurrentLine_);
        }
        // Clearing here matters after a continuation, whose text is still in CurrentLine_ once it
        // has been appended.
        CurrentLine_.clear();
    }
}

// Does nothing while no header is pending, as with the first header line.
void THttpPushParser::ParseHeader() {
    if (HeaderLine_.empty()) {
        return;
    }
    // Trailer lines are checked as header lines are, then dropped. A line
    // without a colon fails in the header reader when collected, here otherwise.
    const bool trailer = Step_ == EStep::Trailers;
    // When headers are collected, THttpHeaderField parses the line itself. Otherwise, and for
    // trailers in every case, SplitHeaderLine splits it and reports this file's location on
    // failure.
    THttpHeaderField field = CollectHeaders_ && !trailer ? THttpHeaderField(HeaderLine_.View())
                                                         : SplitHeaderLine(HeaderLine_.View(), {ParserFile, 246});
    CheckHeaderField(field);
    // Trailer fields are checked but never applied, so they cannot change framing, keep-alive or
    // encodings after the body.
    if (!trailer) {
        ApplyHeader(field.Name(), field.Value());
        if (CollectHeaders_) {
            Headers_.AddHeader(std::move(field));
        }
    }
    HeaderLine_.clear();
}

// Matches names without regard to case; other names leave the parser's state unchanged. Repeated
// Connection, Content-Length and Transfer-Encoding fields accumulate in Connection_ and Framing_,
// which judge the whole set at EndOfHeaders.
void THttpPushParser::ApplyHeader(TStringBuf name, TStringBuf value) {
    if (EqualsNoCase(name, "connection")) {
        Connection_.Add(value);
    } else if (EqualsNoCase(name, "expect")) {
        // Once any Expect field asks for continue, later fields cannot clear it.
        Expect100Continue_ = Expect100Continue_ || ExpectsContinue(value, Version_);
    } else if (EqualsNoCase(name, "content-length")) {
        if (value.empty()) {
            // An empty value is refused here, before Framing_ sees it.
            throw TThrowLocation{ParserFile, 333} + THttpParseException() << "KIV: Content-Length cannot be empty string. ";
        }
        Framing_.AddContentLength(value);
    } else if (EqualsNoCase(name, "accept-encoding")) {
        // Splits the value on commas. In each item, the text up to and including its first blank
        // is dropped, and what is left is cut at the next blank, lowercased and added to the set.
        // Example: "gzip, deflate,br" gives "gzip", "deflate" and "br", and a later "GZIP" adds
        // nothing new.
        while (true) {
            const size_t comma = value.find(',');
            TStringBuf item = value.substr(0, comma);
            const size_t blank = item.find(' ');
            if (blank != TStringBuf::npos) {
                item.remove_prefix(blank + 1);
            }
            item = item.substr(0, item.find(' '));
            if (!item.empty()) {
                TString encoding(item);
                encoding.ToLowerInPlace();
                AcceptedEncodings_.insert(std::move(encoding));
            }
            if (comma == TStringBuf::npos) {
                break;
            }
            value.remove_prefix(comma + 1);
        }
    } else if (EqualsNoCase(name, "content-encoding")) {
        // Only the last Content-Encoding field counts. It is stored lowercase for DecodeBody.
        ContentEncoding_ = value;
        ContentEncoding_.ToLowerInPlace();
    } else if (EqualsNoCase(name, "transfer-encoding")) {
        Framing_.AddTransferEncoding(value);
    }
}

// Framing_ chooses the body kind from all framing headers, the message type, the status and
// NoBody_. Each kind sets the next step, and a declared length is checked against MaxBody_ before
// any body byte is taken.
void THttpPushParser::EndOfHeaders() {
    Body_ = Framing_.Body(MessageType(), StatusCode_, NoBody_);
    switch (Body_) {
        case EHttpBody::None:
            Step_ = EStep::Finished;
            return;
        case EHttpBody::Chunked:
            Step_ = EStep::ChunkSize;
            // Chunk lines get a fresh budget, separate from the one the head used up.
            LineBudget_ = NHttpLimits::MaxHeaderBytes;
            return;
        case EHttpBody::Length:
            if (Framing_.ContentLength() > MaxBody_) {
                throw TThrowLocation{ParserFile, 290} + THttpBodyTooLargeException() << "http body too large";
            }
            // Content is reserved ahead only for declared lengths up to 999999, so a large
            // declared length allocates nothing before its bytes arrive.
            if (Framing_.ContentLength() <= 999999) {
                Content_.reserve(Framing_.ContentLength() + 1);
            }
            // A zero length finishes at once, so "Content-Length: 0" completes without waiting for
            // another block.
            Step_ = Framing_.ContentLength() == 0 ? EStep::Finished : EStep::Content;
            return;
        case EHttpBody::ToEnd:
            Step_ = EStep::Content;
            return;
    }
}

// The caller must keep len within the block. The bytes are copied and Begin_ advances past them,
// which marks them consumed.
void THttpPushParser::AppendContent(size_t len) {
    Content_.append(Begin_, len);
    Begin_ += len;
}

// Walks ChunkSize, ChunkData and ChunkEnd until the block runs out, then returns false. A
// zero-size chunk hands over to the trailer block, whose empty line completes the message through
// ParseHeaders.
bool THttpPushParser::ParseChunked() {
    const size_t left = End_ - Begin_;
    // Reserves the block's size only when the capacity is smaller and the block fits in what the
    // body bound still leaves.
    if (Content_.capacity() < left && left <= MaxBody_ - Content_.size()) {
        Content_.reserve(left);
    }
    while (Begin_ < End_) {
        switch (Step_) {
            case EStep::ChunkSize: {
                if (!ReadLine()) {
                    return false;
                }
                if (CurrentLine_.empty()) {
                    throw TThrowLocation{ParserFile, 158} + THttpParseException()
                        << "KIV: LeftBytes hex number cannot be empty. ";
                }
                // ParseChunkSize reads the hex size and throws on a malformed line. The check
                // subtracts from the bound, so no sum can overflow. Example: 100000000 hex is
                // above the default bound of 1073741824 and throws "http body too large".
                const ui64 size = ParseChunkSize(CurrentLine_.View());
                if (size > MaxBody_ - Content_.size()) {
                    throw TThrowLocation{ParserFile, 164} + THttpBodyTooLargeException() << "http body too large";
                }
                CurrentLine_.clear();
                LeftBytes_ = size;
                // A zero-size chunk ends the data; the trailer block that follows starts with a
                // fresh budget.
                Step_ = size ? EStep::ChunkData : EStep::Trailers;
                LineBudget_ = NHttpLimits::MaxHeaderBytes;
                break;
            }
            case EStep::ChunkData: {
                // Takes the smaller of what the chunk still owes and what the block holds, so a
                // chunk split across blocks finishes on a later call.
                const size_t take = LeftBytes_ < static_cast<ui64>(End_ - Begin_) ? LeftBytes_ : End_ - Begin_;
                AppendContent(take);
                LeftBytes_ -= take;
                if (LeftBytes_ == 0) {
                    Step_ = EStep::ChunkEnd;
                }
                break;
            }
            case EStep::ChunkEnd:
                if (!ReadLine()) {
                    return false;
                }
                // Chunk data ends with a line end and nothing else.
                if (!CurrentLine_.empty()) {
                    throw TThrowLocation{ParserFile, 188} + THttpParseException()
                        << "malformed http chunk end(" << QuoteEscaped(CurrentLine_) << ")";
                }
                // Each chunk-size line gets its own budget.
                Step_ = EStep::ChunkSize;
                LineBudget_ = NHttpLimits::MaxHeaderBytes;
                break;
            case EStep::Trailers:
                // The trailer block ends with an empty line; its fields are not kept.
                return ParseHeaders();
            default:
                return false;
        }
    }
    // The block ended between steps, and the next Parse resumes at Step_.
    return false;
}

// For a length body, only the bytes still owed are taken, and the message finishes when Content_
// reaches the declared length. Example: a length of 3 and the block "abcdef" append "abc" and
// leave ExtraDataSize at 3. A body read to end takes the whole block after the bound check and
// never completes here; FinishAtEof ends it.
bool THttpPushParser::ParseContent() {
    const size_t left = End_ - Begin_;
    if (Body_ == EHttpBody::Length) {
        const ui64 want = Framing_.ContentLength() - Content_.size();
        AppendContent(want < left ? want : left);
        return Content_.size() == Framing_.ContentLength() ? Finish() : false;
    }
    if (left > MaxBody_ - Content_.size()) {
        throw TThrowLocation{ParserFile, 228} + THttpBodyTooLargeException() << "http body too large";
    }
    AppendContent(left);
    return false;
}

// What remains of the block after Begin_ belongs to the next message. Parse called again after
// completion comes here with the new block and reports all of it as extra.
bool THttpPushParser::Finish() {
    Step_ = EStep::Finished;
    ExtraDataSize_ = End_ - Begin_;
    return true;
}

// Only lowers the bounds: 0, or a value at or above a bound, leaves that bound unchanged. It does
// not recheck a Content-Length the head has already accepted.
void THttpPushParser::LimitBody(ui64 bytes) noexcept {
    if (bytes != 0 && bytes < MaxBody_) {
        MaxBody_ = bytes;
    }
    if (bytes != 0 && bytes < MaxDecodedBody_) {
        MaxDecodedBody_ = bytes;
    }
}

// Only a body read to end of stream counts as complete at end of stream. Every other step throws,
// Finished included, so call this only after Parse returned false.
void THttpPushParser::FinishAtEof() {
    if (Step_ == EStep::Content && Body_ == EHttpBody::ToEnd) {
        Step_ = EStep::Finished;
        // No bytes can follow a message that ran to end of stream.
        ExtraDataSize_ = 0;
        return;
    }
    throw THttpException() << "incompleted http response";
}

// Builds the decoder for ContentEncoding_ over Content_. For a TInflateDecoder, the constructor
// flag decides whether several gzip members may follow each other. MaxDecodedBody_ goes both to
// LowerDecodedLimit and to ReadDecoded's bounded read.
void THttpPushParser::DecodeBody() {
    if (!DecodeContent_) {
        return;
    }
    // No content is no coded data, whatever the coding names.
    if (IsIdentityCoding(ContentEncoding_) || Content_.empty()) {
        DecodedContent_ = Content_;
        return;
    }
    TMemoryInput in(Content_.data(), Content_.size());
    const THolder<IInputStream> decoder = MakeContentDecoder(ContentEncoding_, &in);
    if (auto* inflate = dynamic_cast<TInflateDecoder*>(decoder.get())) {
        inflate->SetConcatenatedMembers(GzipAllowMultipleStreams_);
    }
    LowerDecodedLimit(decoder.get(), MaxDecodedBody_);
    DecodedContent_ = ReadDecoded(*decoder, MaxDecodedBody_);
}
