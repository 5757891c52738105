/*
 * Applies the HTTP/1 framing rules: first-line parsing for both roles, header-name and bare-CR
 * checks, the Connection and Expect lists, Content-Length and Transfer-Encoding accumulation, and
 * chunk-size lines. THttpFraming gathers its state over any number of AddContentLength and
 * AddTransferEncoding calls, and Body must come after all of them, since it decides from the
 * totals. Failures are THttpParseException or its subclasses, most tagged with a TThrowLocation
 * naming a file label and a number.
 */
#include "library/cpp/http/io/framing.h"

#include <algorithm>
#include <array>

#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/io/limits.h"
#include "library/cpp/http/io/text.h"
#include "util/string/ascii.h"
#include "util/string/cast.h"

namespace {
    // The chunk-size line is parsed here; its failures name the chunk reader.
    constexpr TStringBuf ChunkReaderFile = "library/cpp/http/io/chunk";
    constexpr TStringBuf FramingFile = "library/cpp/http/io/framing";
    constexpr TStringBuf SplitFile = "util/string/split";

    // Every header name and request method passes here: one table look-up a byte.
    bool IsToken(TStringBuf text) noexcept {
        // Built once at compile time: ASCII letters and digits plus the fifteen punctuation marks;
        // every byte from 128 up stays false, and an empty text is not a token.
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
        return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
    }

    // The next field of view up to delim; exhausted once the last field has
    // been taken.
    TStringBuf SplitNext(TStringBuf& view, bool& exhausted, char delim) {
        // Calling again after the last field throws; this is how ParseVersion detects too few
        // fields. For example, "HTTP/1" yields major "1", marks the view exhausted, and the call
        // for minor throws.
        if (exhausted) {
            throw TThrowLocation{SplitFile, 430} + kexception()
                << "Split: number of fields less than number of Split output arguments";
        }
        const size_t pos = view.find(delim);
        if (pos == TStringBuf::npos) {
            exhausted = true;
            return view;
        }
        const TStringBuf field = view.substr(0, pos);
        view.remove_prefix(pos + 1);
        return field;
    }

    ui32 ParseU32(TStringBuf text) {
        return static_cast<ui32>(ParseUnsigned(text.data(), text.size(), 0xFFFFFFFF));
    }

    // "HTTP/1.1" gives rest "1.1", then major "1" and minor "1", with the view exhausted, so {1,
    // 1}. For "HTTP/1.1.1" the trailing "1" is left unread, so the view is not exhausted and the
    // call throws.
    THttpVersion ParseVersion(TStringBuf text) {
        if (text.size() < 5 || !text.StartsWith("HTTP/")) {
            throw kexception() << "expect 'HTTP/'";
        }
        TStringBuf rest = text.substr(5);
        bool exhausted = false;
        const TStringBuf major = SplitNext(rest, exhausted, '.');
        const TStringBuf minor = SplitNext(rest, exhausted, '.');
        if (!exhausted) {
            throw TThrowLocation{SplitFile, 450} + kexception()
                << "Split: number of fields more than number of Split output arguments";
        }
        return {ParseU32(major), ParseU32(minor)};
    }

    // "HTTP/" digit "." digit and nothing else.
    bool IsVersionText(TStringBuf text) noexcept {
        // Exactly eight bytes, one digit on each side of the dot: "HTTP/1.1" passes, while
        // "HTTP/1.10" and "HTTP/01.1" fail.
        return text.size() == 8 && text.StartsWith("HTTP/") && IsAsciiDigit(text[5]) && text[6] == '.' &&
               IsAsciiDigit(text[7]);
    }

    bool IsDigits(TStringBuf text) noexcept {
        return !text.empty() && std::all_of(text.begin(), text.end(), IsAsciiDigit);
    }

    // "HTTP/" digits "." digits: a version, well formed or not, that says
    // which major version it is.
    bool IsNumberedVersion(TStringBuf text) noexcept {
        if (!text.StartsWith("HTTP/")) {
            return false;
        }
        const TStringBuf numbers = text.substr(5);
        const size_t dot = numbers.find('.');
        return dot != TStringBuf::npos && IsDigits(numbers.substr(0, dot)) && IsDigits(numbers.substr(dot + 1));
    }

    // The major version of a numbered version is 1, whatever zeros lead it.
    bool MajorIsOne(TStringBuf version) noexcept {
        // Needs a dot after "HTTP/", which every caller's earlier checks guarantee. "HTTP/001.1"
        // strips to "1" and passes; in "HTTP/0.9" the lone "0" is kept and fails.
        TStringBuf major = version.substr(5, version.find('.') - 5);
        while (major.size() > 1 && major.front() == '0') {
            major.remove_prefix(1);
        }
        return major == "1";
    }

    // The shape of a request line that every reader on the way splits alike,
    // its version numbered in any number of digits.
    bool IsRequestLine(TStringBuf line) noexcept {
        // The first two blanks split method, target and version, and the target must be non-empty.
        // In "GET /a b HTTP/1.1" the version part is "b HTTP/1.1", which does not begin with
        // "HTTP/", so the line is refused.
        const size_t method = line.find(' ');
        const size_t target = method == TStringBuf::npos ? method : line.find(' ', method + 1);
        return target != TStringBuf::npos && target > method + 1 && IsToken(line.substr(0, method)) &&
               IsNumberedVersion(line.substr(target + 1));
    }

    // Either exactly twelve bytes ("HTTP/1.1 200") or a blank after the code, followed by any
    // reason phrase.
    bool IsStatusLine(TStringBuf line) noexcept {
        return line.size() >= 12 && IsVersionText(line.substr(0, 8)) && line[8] == ' ' && IsAsciiDigit(line[9]) &&
               IsAsciiDigit(line[10]) && IsAsciiDigit(line[11]) && (line.size() == 12 || line[12] == ' ');
    }
}  // namespace

// Everything inside the try, including located THttpParseExceptions, is rewrapped as "Cannot parse
// first line"; the two version checks sit outside it so they keep their own exception types.
THttpFirstLine ParseFirstLine(TStringBuf line, EHttpMessage type) {
    THttpFirstLine parsed;
    TStringBuf version;
    try {
        // The loose reading first, for its failure texts; then the shape.
        TStringBuf rest = line;
        if (type == EHttpMessage::Response) {
            bool exhausted = false;
            version = SplitNext(rest, exhausted, ' ');
            parsed.Version = ParseVersion(version);
            // A line that is only "HTTP/1.1" has already exhausted the view, so reading the status
            // throws.
            parsed.StatusCode = ParseU32(SplitNext(rest, exhausted, ' '));
            // What a status outside 100-599 means for the body is unknown.
            if (parsed.StatusCode < 100 || parsed.StatusCode > 599) {
                throw TThrowLocation{FramingFile, 137} + THttpParseException() << "http status code out of range";
            }
            if (!IsStatusLine(line)) {
                throw TThrowLocation{FramingFile, 150} + THttpParseException() << "bad http status line";
            }
        } else {
            if (!IsRequestLine(line)) {
                // For a bad request line, skip up to two blank-separated fields and parse what is
                // left as a version, so a version fault gets ParseVersion's message. For "GET /"
                // the rest is "/", which gives "expect 'HTTP/'"; only if that parse succeeds does
                // the generic message apply.
                for (int i = 0; i < 2 && !rest.empty(); ++i) {
                    const size_t blank = rest.find(' ');
                    if (blank != TStringBuf::npos) {
                        rest.remove_prefix(blank + 1);
                    }
                }
                ParseVersion(rest);
                throw TThrowLocation{FramingFile, 155} + THttpParseException() << "bad http request line";
            }
            // IsRequestLine has already guaranteed exactly two blanks before the version, so the
            // last blank marks it.
            version = line.substr(line.rfind(' ') + 1);
        }
    } catch (...) {
        throw THttpParseException() << "Cannot parse first line: " << CurrentExceptionText()
                                    << " First 80 chars of line: " << QuoteEscaped(TString(line.substr(0, 80)));
    }
    // We speak HTTP/1.x alone, and a peer of another major version (even
    // one whose numbers overflow ours) is told so by name.
    if (!MajorIsOne(version)) {
        throw TThrowLocation{FramingFile, 160} + THttpVersionException()
            << "http version not supported: " << version.substr(0, 16);
    }
    if (!IsVersionText(version)) {
        throw TThrowLocation{FramingFile, 163} + THttpBadVersionException()
            << "malformed http version: " << version.substr(0, 16);
    }
    if (type == EHttpMessage::Request) {
        // A response's version was parsed in the try; a request's is parsed only now that its
        // shape is known good.
        parsed.Version = ParseVersion(version);
    }
    return parsed;
}

namespace {
    bool AfterHttp10(const THttpVersion& version) noexcept {
        return version.Major > 1 || (version.Major == 1 && version.Minor >= 1);
    }
}  // namespace

// Each call counts one skipped empty request line. Once eight have been skipped, the ninth empty
// line returns false and is then parsed as the request line, which refuses it.
bool SkipBeforeFirstLine(TStringBuf line, EHttpMessage type, ui32& skipped) noexcept {
    if (!line.empty() || type != EHttpMessage::Request || skipped >= MaxEmptyLinesBeforeRequest) {
        return false;
    }
    ++skipped;
    return true;
}

// Both flags only ever turn on, across items and calls; with "close, keep-alive" both are set and
// KeepAlive answers false, because close wins.
void THttpConnectionOptions::Add(TStringBuf value) {
    ForEachListItem(value, [&](TStringBuf item) {
        Close_ = Close_ || EqualsNoCase(item, "close");
        KeepAlive_ = KeepAlive_ || EqualsNoCase(item, "keep-alive");
    });
}

bool THttpConnectionOptions::KeepAlive(const THttpVersion& version) const noexcept {
    return !Close_ && (KeepAlive_ || AfterHttp10(version));
}

bool ExpectsContinue(TStringBuf value, const THttpVersion& version) {
    bool listed = false;
    ForEachListItem(value, [&](TStringBuf item) { listed = listed || EqualsNoCase(item, "100-continue"); });
    return listed && AfterHttp10(version);
}

// Each item must be all digits; a list such as "42, 42" is accepted, while "42, 43" throws on the
// second item.
void THttpFraming::AddContentLength(TStringBuf value) {
    ForEachListItem(value, [&](TStringBuf item) {
        ui64 length = 0;
        for (char ch : item) {
            if (!IsAsciiDigit(ch)) {
                throw TThrowLocation{FramingFile, 48} + THttpParseException()
                    << "bad Content-Length(" << QuoteEscaped(TString(value)) << ")";
            }
            const ui64 digit = static_cast<ui64>(ch - '0');
            // Before each step, length*10 + digit must stay within 2^64-1; this test proves it
            // without overflowing.
            if (length > (~ui64(0) - digit) / 10) {
                throw TThrowLocation{FramingFile, 53} + THttpParseException()
                    << "http body too large: Content-Length " << QuoteEscaped(TString(value));
            }
            length = length * 10 + digit;
        }
        // An item with no digits skips the loop and is refused here.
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

// The header counts as present even if it lists nothing. Parameters after ';' and surrounding
// blanks are dropped. LastChunked_ follows the last item over all calls, so "chunked, gzip" is not
// chunked, and "chunked, chunked" fails on the count of two.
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

// A request with "gzip, chunked" is refused: OtherCoding_ rejects it even though Chunked() is
// true. A response checks its no-body cases before any header, then chunked beats Content-Length,
// and Content-Length counts only without any Transfer-Encoding.
EHttpBody THttpFraming::Body(EHttpMessage type, ui32 status, bool answersHead) const {
    if (type == EHttpMessage::Request) {
        if (HasTransferEncoding_ && (OtherCoding_ || !Chunked())) {
            throw TThrowLocation{FramingFile, 87} + THttpParseException()
                << "unsupported Transfer-Encoding in a request";
        }
    } else if (answersHead || status < 200 || status == 204 || status == 304) {
        // A 304 and an answer to HEAD may carry the Content-Length of what
        // they stand for: no body follows, and no body limit applies.
        return EHttpBody::None;
    }
    if (Chunked()) {
        return EHttpBody::Chunked;
    }
    if (HasContentLength_ && !HasTransferEncoding_) {
        // The body limit applies only here, to a body that actually follows.
        if (ContentLength_ > NHttpLimits::MaxBodyBytes) {
            throw TThrowLocation{FramingFile, 53} + THttpBodyTooLargeException()
                << "http body too large: Content-Length \"" << ContentLength_ << "\"";
        }
        return EHttpBody::Length;
    }
    return type == EHttpMessage::Request ? EHttpBody::None : EHttpBody::ToEnd;
}

// The top-nibble test refuses a digit before multiplying by 16 could overflow. Sixteen 'f' digits
// give 2^64-1; a seventeenth significant digit sets pos to 0, so the line fails. Leading zeros
// keep size at 0 and never trip the test.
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
    // Blanks and tabs are allowed only after at least one digit, and then only end of line or ';'
    // may follow: "1a ;ext" gives 26, while "1 a" is refused.
    while (good && pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
        ++pos;
    }
    good = good && (pos == line.size() || line[pos] == ';');
    if (!good) {
        if (line.empty()) {
            throw TThrowLocation{ChunkReaderFile, 11} + THttpParseException()
                << "can not parse chunk length(empty string)";
        }
        // The line is the peer's: quoted, it cannot forge a line in a log.
        throw TThrowLocation{ChunkReaderFile, 33} + THttpParseException()
            << "can not parse chunk length(" << QuoteEscaped(TString(line)) << ")";
    }
    return size;
}

void CheckHeaderField(const THttpHeaderField& field) {
    if (!IsToken(field.Name())) {
        // The name is not quoted: it may hold anything the peer sent.
        throw TThrowLocation{FramingFile, 120} + THttpParseException() << "bad http header name";
    }
    if (field.Value().find('\0') != TString::npos) {
        throw TThrowLocation{FramingFile, 125} + THttpParseException() << "NUL in http header value";
    }
}

void CheckNoBareCr(TStringBuf line) {
    if (line.find('\r') != TStringBuf::npos) {
        throw TThrowLocation{FramingFile, 130} + THttpParseException() << "bare CR in http line";
    }
}
