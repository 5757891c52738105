#include "library/cpp/http/io/framing.h"

#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/io/limits.h"
#include "library/cpp/http/io/text.h"
#include "util/string/ascii.h"
#include "util/string/cast.h"

namespace {
    constexpr TStringBuf ChunkFile = "library/cpp/http/io/chunk";
    constexpr TStringBuf FramingFile = "library/cpp/http/io/framing";

}  // namespace

void THttpFraming::AddContentLength(TStringBuf value) {
    ForEachListItem(value, [&](TStringBuf item) {
        ui64 length = 0;
        for (char ch : item) {
            if (!IsAsciiDigit(ch)) {
                throw TThrowLocation{FramingFile, 48} + THttpParseException()
                    << "bad Content-Length(" << QuoteEscaped(TString(value)) << ")";
            }
            const ui64 digit = static_cast<ui64>(ch - '0');
            if (length > (NHttpLimits::MaxBodyBytes - digit) / 10) {
                throw TThrowLocation{FramingFile, 53} + THttpParseException()
                    << "http body too large: Content-Length " << QuoteEscaped(TString(value));
            }
            length = length * 10 + digit;
        }
        if (item.empty()) {
            throw TThrowLocation{FramingFile, 58} + THttpParseException()
                << "bad Content-Length(" << QuoteEscaped(TString(value)) << ")";
        }
        if (HasContentLength_ && length != ContentLength_) {
            throw TThrowLocation{FramingFile, 62} + THttpParseException()
                << "conflicting Content-Length values";
        }
        HasContentLength_ = true;
        ContentLength_ = length;
    });
}

void THttpFraming::AddTransferEncoding(TStringBuf value) {
    HasTransferEncoding_ = true;
    ForEachListItem(value, [&](TStringBuf item) {
        item = StripHttpSpace(item.substr(0, item.find(';')));
        LastChunked_ = EqualsNoCase(item, "chunked");
        if (LastChunked_) {
            ++ChunkedCount_;
        } else {
            OtherCoding_ = true;
        }
    });
}

void THttpFraming::CheckRequest() const {
    if (HasTransferEncoding_ && (OtherCoding_ || !Chunked())) {
        throw TThrowLocation{FramingFile, 87} + THttpParseException()
            << "unsupported Transfer-Encoding in a request";
    }
}

ui64 ParseChunkSize(TStringBuf line) {
    ui64 size = 0;
    size_t pos = 0;
    for (; pos < line.size() && IsAsciiHex(line[pos]); ++pos) {
        const char ch = line[pos];
        const ui64 digit = IsAsciiDigit(ch) ? ch - '0' : AsciiToLower(ch) - 'a' + 10;
        if (size >> 60) {
            pos = 0;  // more than 16 digits' worth: refuse below
            break;
        }
        size = size * 16 + digit;
    }
    bool good = pos > 0;
    while (good && pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
        ++pos;
    }
    good = good && (pos == line.size() || line[pos] == ';');
    if (!good) {
        if (line.empty()) {
            throw TThrowLocation{ChunkFile, 11} + THttpParseException() << "can not parse chunk length(empty string)";
        }
        throw TThrowLocation{ChunkFile, 33} + THttpParseException()
            << "can not parse chunk length(" << line << ")";
    }
    return size;
}

void CheckRequestHeaderName(TStringBuf name) {
    if (!name.empty() && IsAsciiSpace(name.back())) {
        throw TThrowLocation{FramingFile, 120} + THttpParseException()
            << "white space before the colon of http header " << QuoteEscaped(TString(name));
    }
}
