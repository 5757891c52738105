/*
 * Chains two input streams. Each call goes to the current stream; once that stream reports its
 * end, the second one takes over. The null stream then takes the second one's place, so a later
 * end stays final.
 */
#include "util/stream/multi.h"

#include "util/stream/null.h"

void TMultiInput::Switch() noexcept {
    Current_ = Next_;
    Next_ = NullIOInstance();
}

size_t TMultiInput::DoRead(void* buf, size_t len) {
    if (const size_t got = Current_->Read(buf, len)) {
        return got;
    }
    Switch();
    return Current_->Read(buf, len);
}

size_t TMultiInput::DoSkip(size_t len) {
    // A skip of nothing says nothing about the end of the first stream.
    if (!len) {
        return 0;
    }
    if (const size_t got = Current_->Skip(len)) {
        return got;
    }
    Switch();
    return Current_->Skip(len);
}

size_t TMultiInput::DoReadUntil(TString& out, char delim) {
    const size_t got = Current_->ReadUntil(out, delim);
    // A count one past the text means the delimiter was consumed too, so the line ended inside the
    // first stream.
    if (got == out.size() + 1) {
        return got;
    }
    Switch();
    if (!got) {
        return Current_->ReadUntil(out, delim);
    }
    // Example: with first "ab" and second "c\nd", got is 2, rest is "c" and more is 2, giving out
    // "abc" and a result of 4.
    TString rest;
    const size_t more = Current_->ReadUntil(rest, delim);
    out.append(rest.View());
    return got + more;
}
