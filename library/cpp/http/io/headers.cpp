#include "library/cpp/http/io/headers.h"

#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/io/text.h"
#include "util/stream/input.h"
#include "util/string/cast.h"

namespace {
    constexpr TStringBuf HeadersFile = "library/cpp/http/io/headers";
}  // namespace

size_t ReadHttpLine(IInputStream* input, TString& line, ui64& budget) {
    line.clear();
    size_t consumed = 0;
    char ch;
    // Byte by byte, so that a line without end is refused at the budget.
    while (input->Read(&ch, 1) == 1) {
        if (++consumed > budget) {
            throw TThrowLocation{HeadersFile, 60} + THttpParseException() << "http header block too large";
        }
        if (ch == '\n') {
            break;
        }
        line.push_back(ch);
    }
    budget -= consumed;
    if (!line.empty() && line.back() == '\r') {
        line.resize(line.size() - 1);
    }
    return consumed;
}

THttpHeaderField::THttpHeaderField(TStringBuf line) {
    const size_t colon = line.find(':');
    if (colon == TStringBuf::npos) {
        throw TThrowLocation{HeadersFile, 19} + THttpParseException()
            << "can not parse http header(" << QuoteEscaped(TString(line)) << ")";
    }
    Name_ = TString(line.substr(0, colon));
    Value_ = TString(StripHttpSpace(line.substr(colon + 1)));
}

TString THttpHeaderField::ToString() const {
    return ConcatParts<char>({Name_.View(), ": ", Value_.View()});
}

void THttpHeaderList::Load(IInputStream* input, ui64 maxBytes) {
    ui64 left = maxBytes;
    TString pending;
    if (!ReadHttpLine(input, pending, left)) {
        return;
    }
    TString line;
    while (!pending.empty()) {
        const bool read = ReadHttpLine(input, line, left) != 0;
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
