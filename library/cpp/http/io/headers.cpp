/*
 * Reads header lines under a shared byte budget and builds header blocks from them. ReadHttpLine
 * picks a run-at-a-time reader or a byte-at-a-time one, drops the line end, and takes the consumed
 * bytes, line end included, from the caller's budget. Load reads one line ahead, so that lines
 * beginning with a blank or tab are appended to the field before it, which is split and checked
 * only once the next line shows it is complete.
 */
#include "library/cpp/http/io/headers.h"

#include <cstring>

#include "library/cpp/http/io/exceptions.h"
#include "library/cpp/http/io/framing.h"
#include "library/cpp/http/io/text.h"
#include "util/stream/input.h"
#include "util/string/cast.h"

namespace {
    constexpr TStringBuf HeadersFile = "library/cpp/http/io/headers";

    [[noreturn]] void ThrowHeaderBlockTooLarge() {
        throw TThrowLocation{HeadersFile, 60} + THttpParseException() << "http header block too large";
    }

    // Whole runs of the input's own storage up to the line end; what follows
    // the line is given back.
    size_t ReadLineFrom(IZeroCopyInputFastReadTo& input, TString& line, ui64 budget) {
        size_t consumed = 0;
        const void* ptr = nullptr;
        // The budget check comes before the append, so an oversized line is never held. Undo hands
        // back the bytes after the LF, and at end of stream with no LF every byte read is kept in
        // the line.
        while (const size_t len = input.Next(&ptr)) {
            const char* bytes = static_cast<const char*>(ptr);
            const char* end = static_cast<const char*>(std::memchr(bytes, '\n', len));
            const size_t taken = end ? static_cast<size_t>(end - bytes) + 1 : len;
            if (taken > budget - consumed) {
                ThrowHeaderBlockTooLarge();
            }
            consumed += taken;
            line.append(bytes, end ? taken - 1 : taken);
            if (end) {
                input.Undo(len - taken);
                break;
            }
        }
        return consumed;
    }

    // A byte at a time, for an input that cannot give bytes back.
    size_t ReadLineByBytes(IInputStream& input, TString& line, ui64 budget) {
        size_t consumed = 0;
        char ch;
        // The LF also counts against the budget.
        while (input.Read(&ch, 1) == 1) {
            if (++consumed > budget) {
                ThrowHeaderBlockTooLarge();
            }
            if (ch == '\n') {
                break;
            }
            line.push_back(ch);
        }
        return consumed;
    }
}  // namespace

size_t ReadHttpLine(IInputStream* input, TString& line, ui64& budget) {
    line.clear();
    size_t consumed = 0;
    if (auto* fast = dynamic_cast<IZeroCopyInputFastReadTo*>(input)) {
        consumed = ReadLineFrom(*fast, line, budget);
    } else {
        consumed = ReadLineByBytes(*input, line, budget);
    }
    budget -= consumed;
    // Only the "\n" is not in the line. A CR cut off from its LF by the end
    // of the stream stays, and is refused with the other bare CRs.
    const bool ended = consumed > line.size();
    if (ended && !line.empty() && line.back() == '\r') {
        line.resize(line.size() - 1);
    }
    CheckNoBareCr(line);
    return consumed;
}

THttpHeaderField SplitHeaderLine(TStringBuf line, const TThrowLocation& where) {
    const size_t colon = line.find(':');
    if (colon == TStringBuf::npos) {
        throw where + THttpParseException() << "can not parse http header(" << QuoteEscaped(TString(line)) << ")";
    }
    return {TString(line.substr(0, colon)), TString(StripHttpSpace(line.substr(colon + 1)))};
}

THttpHeaderField::THttpHeaderField(TStringBuf line) : THttpHeaderField(SplitHeaderLine(line, {HeadersFile, 19})) {}

TString THttpHeaderField::ToString() const {
    return ConcatParts<char>({Name_.View(), ": ", Value_.View()});
}

// Returns false with no fields when the stream is already at its end. An empty first line leaves
// pending empty and returns true for an empty block.
bool THttpHeaderList::Load(IInputStream* input, ui64 maxBytes) {
    ui64 left = maxBytes;
    TString pending;
    if (!ReadHttpLine(input, pending, left)) {
        return false;
    }
    TString line;
    while (!pending.empty()) {
        const bool read = ReadHttpLine(input, line, left) != 0;
        // The continuation keeps its own leading blank or tab, which is the only separator in the
        // joined value; StripHttpSpace trims only the ends.
        if (read && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            pending += line.View();
            continue;
        }
        THttpHeaderField field(pending.View());
        CheckHeaderField(field);
        AddHeader(std::move(field));
        // The lookahead line becomes the next pending field; an empty one ends the loop with true.
        // At end of stream the last field is still added before returning false.
        pending.Swap(line);
        if (!read) {
            return false;
        }
    }
    return true;
}
