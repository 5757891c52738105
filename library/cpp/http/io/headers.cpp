#include "library/cpp/http/io/headers.h"

#include "library/cpp/http/io/exceptions.h"
#include "util/stream/input.h"
#include "util/string/ascii.h"
#include "util/string/cast.h"

namespace {
    constexpr TStringBuf HeadersFile = "library/cpp/http/io/headers";

    TStringBuf StripSpace(TStringBuf text) noexcept {
        while (!text.empty() && IsAsciiSpace(text.front())) {
            text.remove_prefix(1);
        }
        while (!text.empty() && IsAsciiSpace(text.back())) {
            text.remove_suffix(1);
        }
        return text;
    }

    // One line up to "\n" without one trailing "\r"; false at the end of the
    // stream with nothing read. Counts the bytes consumed against the budget.
    bool ReadHeaderLine(IInputStream* input, TString& line, ui64& left) {
        line.clear();
        const size_t consumed = input->ReadTo(line, '\n');
        if (consumed == 0) {
            return false;
        }
        if (consumed > left) {
            throw TThrowLocation{HeadersFile, 60} + THttpParseException() << "http header block too large";
        }
        left -= consumed;
        if (!line.empty() && line.back() == '\r') {
            line.resize(line.size() - 1);
        }
        return true;
    }
}  // namespace

THttpHeaderField::THttpHeaderField(TStringBuf line) {
    const size_t colon = line.find(':');
    if (colon == TStringBuf::npos) {
        throw TThrowLocation{HeadersFile, 19} + THttpParseException()
            << "can not parse http header(" << QuoteEscaped(TString(line)) << ")";
    }
    Name_ = TString(line.substr(0, colon));
    Value_ = TString(StripSpace(line.substr(colon + 1)));
}

TString THttpHeaderField::ToString() const {
    return ConcatParts<char>({Name_.View(), ": ", Value_.View()});
}

void THttpHeaderList::Load(IInputStream* input, ui64 maxBytes) {
    ui64 left = maxBytes;
    TString pending;
    if (!ReadHeaderLine(input, pending, left)) {
        return;
    }
    TString line;
    while (!pending.empty()) {
        const bool read = ReadHeaderLine(input, line, left);
        if (read && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            pending += line.View();
            continue;
        }
        AddHeader(THttpHeaderField(pending.View()));
        pending.Swap(line);
        if (!read) {
            break;
        }
    }
}
