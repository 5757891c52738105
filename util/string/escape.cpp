/*
 * C-escapes arbitrary bytes one at a time, choosing each escape by the byte that follows so that
 * the result reads back exactly. AppendCEscaped walks the input, copies runs of bytes needing no
 * escape in one append, and inserts the escape that EscapeOne writes into a four-byte buffer.
 */
#include "util/string/escape.h"

#include "util/string/ascii.h"

namespace {
    constexpr char UpperHexDigits[] = "0123456789ABCDEF";

    bool IsOctalDigit(unsigned char ch) noexcept {
        return ch >= '0' && ch <= '7';
    }

    // Writes the escape of ch, whose successor is next (0 after the last byte),
    // into buf and returns its length; 0 when ch needs no escape.
    size_t EscapeOne(unsigned char ch, unsigned char next, char* buf) noexcept {
        // The backslash is written before the byte is classified; when 0 is returned the buffer is
        // simply not used.
        size_t len = 0;
        buf[len++] = '\\';
        switch (ch) {
            case '\\':
            case '"':
                buf[len++] = static_cast<char>(ch);
                return len;
            case '\t':
                buf[len++] = 't';
                return len;
            case '\n':
                buf[len++] = 'n';
                return len;
            case '\r':
                buf[len++] = 'r';
                return len;
            case '?':
                if (next != '?') {
                    return 0;
                }
                // "??" could start a trigraph.
                buf[len++] = 'x';
                buf[len++] = '3';
                buf[len++] = 'F';
                return len;
        }
        if (ch >= 0x20 && ch <= 0x7E) {
            return 0;
        }
        // A following digit would be read as part of a short escape, so the
        // long octal form is used then.
        const bool octalShort = ch < 8 && !IsOctalDigit(next);
        // Examples: 0x07 then '8' gives \7, since 8 is not octal; 0x1B then 'G' gives \x1B; 0x1B
        // then 'A' gives \033, three octal digits being the most an octal escape reads.
        const bool hexShort = ch >= 8 && !IsAsciiHex(static_cast<char>(next));
        if (octalShort) {
            buf[len++] = static_cast<char>('0' + ch);
        } else if (hexShort) {
            buf[len++] = 'x';
            buf[len++] = UpperHexDigits[ch >> 4];
            buf[len++] = UpperHexDigits[ch & 0xF];
        } else {
            buf[len++] = static_cast<char>('0' + (ch >> 6));
            buf[len++] = static_cast<char>('0' + ((ch >> 3) & 7));
            buf[len++] = static_cast<char>('0' + (ch & 7));
        }
        return len;
    }
}  // namespace

void AppendCEscaped(const char* data, size_t len, TString& out) {
    // Detaching first gives out a block of its own, so strings sharing its text keep their old
    // content.
    out.Detach();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t runStart = 0;
    for (size_t i = 0; i < len; ++i) {
        // The 0 after the last byte is neither '?' nor a digit, so the last byte always gets a
        // short form.
        const unsigned char next = i + 1 < len ? bytes[i + 1] : 0;
        char escape[4];
        const size_t escapeLen = EscapeOne(bytes[i], next, escape);
        if (escapeLen == 0) {
            continue;
        }
        if (runStart < i) {
            out.append(data + runStart, i - runStart);
        }
        out.append(escape, escapeLen);
        runStart = i + 1;
    }
    if (runStart < len) {
        out.append(data + runStart, len - runStart);
    }
}

TString CEscaped(const TString& text) {
    TString escaped;
    AppendCEscaped(text.data(), text.size(), escaped);
    return escaped;
}
