#pragma once

// Small pieces of reading RE2 pattern text, shared by the analyses of the
// searchers' expressions.

#include <bitset>

#include "util/generic/strbuf.h"

namespace NSearchers {
    // The count of a counted repeat ("{3}", "{2,40}"): up to six decimal
    // digits. False for anything else, which RE2 reads as literal text.
    inline bool ParseRepeatCount(TStringBuf text, size_t& value) noexcept {
        if (text.empty() || text.size() > 6) {
            return false;
        }
        value = 0;
        for (char ch : text) {
            if (ch < '0' || ch > '9') {
                return false;
            }
            value = value * 10 + static_cast<size_t>(ch - '0');
        }
        return true;
    }

    // The bytes of a Perl class as RE2 reads it in Latin-1: "\d", "\w",
    // "\s" (without the vertical tab) and their upper-case complements.
    inline std::bitset<256> PerlClassBytes(char name) noexcept {
        std::bitset<256> members;
        const char lower = static_cast<char>(name | 0x20);
        for (int byte = 0; byte < 256; ++byte) {
            const bool digit = byte >= '0' && byte <= '9';
            const bool word = digit || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte == '_';
            const bool space = byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
            if ((lower == 'd' && digit) || (lower == 'w' && word) || (lower == 's' && space)) {
                members.set(static_cast<size_t>(byte));
            }
        }
        if (name >= 'A' && name <= 'Z') {
            members.flip();
        }
        return members;
    }
}  // namespace NSearchers
