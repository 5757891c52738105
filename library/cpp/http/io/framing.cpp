#include "library/cpp/http/io/framing.h"

#include <algorithm>
#include <array>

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

void CheckHeaderName(TStringBuf name) {
    // Every header of every message passes here: one table look-up a byte.
    static constexpr std::array<bool, 256> TokenChars = [] {
        std::array<bool, 256> table{};
        for (int ch = 0; ch < 128; ++ch) {
            table[ch] = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        }
        for (const char ch : TStringBuf("!#$%&'*+-.^_`|~")) {
            table[static_cast<unsigned char>(ch)] = true;
        }
        return table;
    }();
    const auto isTokenChar = [](char ch) { return TokenChars[static_cast<unsigned char>(ch)]; };
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
        // The name is not quoted: it may hold anything the peer sent.
        throw TThrowLocation{FramingFile, 120} + THttpParseException() << "bad http header name";
    }
}

void CheckNoBareCr(TStringBuf line) {
    if (line.find('\r') != TStringBuf::npos) {
        throw TThrowLocation{FramingFile, 130} + THttpParseException() << "bare CR in http line";
    }
}

void CheckStatusCode(ui32 code) {
    if (code < 100 || code > 599) {
        throw TThrowLocation{FramingFile, 137} + THttpParseException() << "http status code out of range";
    }
}
