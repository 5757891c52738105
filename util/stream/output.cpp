/*
 * Supplies the default IOutputStream operations, each built on DoWrite or DoFlush. Also supplies
 * the text and number helpers, which format into a stack buffer and write it with a single call.
 */
#include "util/stream/output.h"

#include "util/string/cast.h"

void IOutputStream::DoWriteParts(const TWritePart* parts, size_t count) {
    // Calls DoWrite directly rather than Write, so an empty part still reaches the stream.
    for (size_t i = 0; i < count; ++i) {
        DoWrite(parts[i].Buf, parts[i].Len);
    }
}

void IOutputStream::DoWriteChar(char ch) {
    DoWrite(&ch, 1);
}

void IOutputStream::DoFlush() {}

void IOutputStream::DoFinish() {
    DoFlush();
}

void OutString(IOutputStream& out, const TString& text) {
    if (!text.empty()) {
        out.Write(text.data(), text.size());
    }
}

void OutSigned(IOutputStream& out, i32 value) {
    char buf[21];
    out.Write(buf, FormatSignedDecimal(value, buf));
}

void OutUnsigned(IOutputStream& out, ui32 value) {
    char buf[20];
    out.Write(buf, FormatUnsignedDecimal(value, buf));
}

IOutputStream& operator<<(IOutputStream& out, TStringBuf text) {
    out.Write(text.data(), text.size());
    return out;
}

IOutputStream& operator<<(IOutputStream& out, const TString& text) {
    OutString(out, text);
    return out;
}

IOutputStream& operator<<(IOutputStream& out, const char* text) {
    return out << TStringBuf(text);
}

IOutputStream& operator<<(IOutputStream& out, char ch) {
    out.Write(ch);
    return out;
}

// 20 bytes hold the longest 64-bit unsigned value, 18446744073709551615. The 21 bytes in the
// signed case add room for the minus sign of -9223372036854775808.
IOutputStream& operator<<(IOutputStream& out, unsigned long long value) {
    char buf[20];
    out.Write(buf, FormatUnsignedDecimal(value, buf));
    return out;
}

IOutputStream& operator<<(IOutputStream& out, long long value) {
    char buf[21];
    out.Write(buf, FormatSignedDecimal(value, buf));
    return out;
}
