/*
 * Gives the input family its default operations, each built on the one primitive a subclass
 * supplies: DoRead for plain streams, DoNext for zero-copy ones, DoWalkNext for walks. Load,
 * LoadExact, ReadLine and ReadAll call the Do methods, so overriding one changes every caller of
 * it. Zero-copy inputs copy out of lent storage, and those that can undo search for a delimiter a
 * whole chunk at a time.
 */
#include "util/stream/input.h"

#include <cstring>

#include "util/generic/exception.h"
#include "util/memory/tempbuf.h"
#include "util/stream/output.h"
#include "util/stream/str.h"

namespace {
    // Empties out without copying a shared block.
    void ClearString(TString& out) {
        out.Assign("", 0);
    }
}  // namespace

TString IInputStream::ReadAll() {
    TString result;
    TStringOutput out(result);
    DoReadAll(out);
    return result;
}

size_t IInputStream::Load(void* buf, size_t len) {
    char* ptr = static_cast<char*>(buf);
    size_t done = 0;
    // DoRead may return fewer bytes than asked, so the loop continues until len is met or a read
    // returns 0 at the end.
    while (done < len) {
        const size_t got = DoRead(ptr + done, len - done);
        if (!got) {
            break;
        }
        done += got;
    }
    return done;
}

void IInputStream::LoadExact(void* buf, size_t len) {
    const size_t got = Load(buf, len);
    if (got != len) {
        ThrowLoadExactFailure(len, got);
    }
}

void IInputStream::ThrowLoadExactFailure(ui64 expected, ui64 gained) {
    throw TThrowLocation("util/stream/input", 77) + kexception()
        << "Failed to read required number of bytes from stream! Expected: " << expected << ", gained: " << gained
        << "!";
}

TString IInputStream::ReadLine() {
    TString result;
    if (!ReadLine(result)) {
        throw TThrowLocation("util/stream/input", 106) + kexception() << "can not read line from stream";
    }
    return result;
}

bool IInputStream::ReadLine(TString& out) {
    if (!DoReadUntil(out, '\n')) {
        // Clearing here gives the empty out promised at the end, since DoReadUntil leaves out
        // untouched when it reads nothing.
        ClearString(out);
        return false;
    }
    // Only one trailing carriage return is removed: "abc\r\r" becomes "abc\r".
    if (!out.empty() && out.back() == '\r') {
        out.resize(out.size() - 1);
    }
    return true;
}

size_t IInputStream::DoSkip(size_t len) {
    // Below 128 bytes a stack array suffices; larger skips read through a temporary buffer in
    // pieces no bigger than its capacity.
    if (len < 128) {
        char scratch[128];
        return Load(scratch, len);
    }
    TTempBuf buf;
    size_t done = 0;
    while (done < len) {
        const size_t want = len - done < buf.Capacity() ? len - done : buf.Capacity();
        const size_t got = DoRead(buf.Data(), want);
        if (!got) {
            break;
        }
        done += got;
    }
    return done;
}

size_t IInputStream::DoReadUntil(TString& out, char delim) {
    char ch;
    // The first byte is read before out is cleared, so at the end of the stream out keeps its old
    // contents and 0 is returned.
    if (!DoRead(&ch, 1)) {
        return 0;
    }
    ClearString(out);
    // The count includes the delimiter: "abc\n" ends at 4; with no delimiter it is the number of
    // bytes read up to the end.
    size_t count = 1;
    while (ch != delim) {
        out.push_back(ch);
        if (!DoRead(&ch, 1)) {
            return count;
        }
        ++count;
    }
    return count;
}

ui64 IInputStream::DoReadAll(IOutputStream& out) {
    TTempBuf buf;
    ui64 total = 0;
    while (const size_t got = DoRead(buf.Data(), buf.Capacity())) {
        out.Write(buf.Data(), got);
        total += got;
    }
    return total;
}

size_t IZeroCopyInput::DoRead(void* buf, size_t len) {
    const void* chunk = nullptr;
    const size_t got = DoNext(&chunk, len);
    if (got) {
        std::memcpy(buf, chunk, got);
    }
    return got;
}

size_t IZeroCopyInput::DoSkip(size_t len) {
    const void* chunk = nullptr;
    return DoNext(&chunk, len);
}

ui64 IZeroCopyInput::DoReadAll(IOutputStream& out) {
    ui64 total = 0;
    const void* chunk = nullptr;
    // Asking for the largest size takes each lending whole.
    while (const size_t got = DoNext(&chunk, static_cast<size_t>(-1))) {
        out.Write(chunk, got);
        total += got;
    }
    return total;
}

size_t IZeroCopyInputFastReadTo::DoReadUntil(TString& out, char delim) {
    const void* chunk = nullptr;
    size_t got = DoNext(&chunk, static_cast<size_t>(-1));
    if (!got) {
        return 0;
    }
    ClearString(out);
    size_t total = 0;
    for (;;) {
        const char* bytes = static_cast<const char*>(chunk);
        // memchr searches one lending; the bytes after the delimiter are undone so the next read
        // starts there. Chunks "ab" then "c\nd": 2 bytes are appended, then the hit at 1 appends
        // "c", undoes "d" and returns 2 + 1 + 1 = 4.
        if (const void* hit = std::memchr(bytes, delim, got)) {
            const size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - bytes);
            if (pos) {
                out.append(bytes, pos);
            }
            if (got - pos - 1) {
                DoUndo(got - pos - 1);
            }
            return total + pos + 1;
        }
        out.append(bytes, got);
        total += got;
        got = DoNext(&chunk, static_cast<size_t>(-1));
        if (!got) {
            return total;
        }
    }
}

size_t IWalkInput::DoNext(const void** ptr, size_t len) {
    // A new chunk is fetched only when the current one is used up; a 0-length chunk leaves Len_ at
    // 0, so 0 is returned and the stream ends.
    if (!Len_) {
        const void* chunk = nullptr;
        Len_ = DoWalkNext(&chunk);
        Buf_ = static_cast<const char*>(chunk);
    }
    const size_t n = len < Len_ ? len : Len_;
    *ptr = Buf_;
    Buf_ += n;
    Len_ -= n;
    return n;
}

void IWalkInput::DoUndo(size_t len) {
    Buf_ -= len;
    Len_ += len;
}

TString ReadAll(IInputStream& in) {
    return in.ReadAll();
}
