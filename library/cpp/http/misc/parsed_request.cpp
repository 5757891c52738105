/*
 * Splits an HTTP request line into three views at single blanks, skipping leading white space
 * before each part. A line that has no blank after the method, or none after the target, throws
 * kexception carrying a location and the quoted whole line. Nothing is copied, so the views live
 * only as long as the caller's line.
 */
#include "library/cpp/http/misc/parsed_request.h"

#include "util/generic/exception.h"
#include "util/string/ascii.h"
#include "util/string/cast.h"

namespace {
    constexpr TStringBuf ParsedRequestFile = "library/cpp/http/misc/parsed_request";

    TStringBuf SkipSpace(TStringBuf text) noexcept {
        while (!text.empty() && IsAsciiSpace(text.front())) {
            text.remove_prefix(1);
        }
        return text;
    }

    // The number passed appears after the file name in the message, so the two refusals read as
    // parsed_request:20 and parsed_request:24, which is how the tests tell them apart.
    [[noreturn]] void ThrowBadRequest(int line, TStringBuf text) {
        throw TThrowLocation{ParsedRequestFile, line} + kexception()
            << "bad request(" << QuoteEscaped(TString(text)) << ")";
    }
}  // namespace

TParsedRequestLine::TParsedRequestLine(TStringBuf line) {
    TStringBuf rest = SkipSpace(line);
    size_t blank = rest.find(' ');
    if (rest.empty() || blank == TStringBuf::npos) {
        ThrowBadRequest(20, line);
    }
    Method = rest.substr(0, blank);
    rest = SkipSpace(rest.substr(blank + 1));
    blank = rest.find(' ');
    if (rest.empty() || blank == TStringBuf::npos) {
        ThrowBadRequest(24, line);
    }
    Request = rest.substr(0, blank);
    // Proto takes everything after the second blank, trailing blanks and further words included,
    // and may be empty.
    Proto = SkipSpace(rest.substr(blank + 1));
}
