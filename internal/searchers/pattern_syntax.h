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

    // Reads a class after its "[", up to and including "]", into `members`,
    // negation applied. `escape(pos, bytes)` reads what follows a backslash
    // at `pos`, moving it on, and gives the bytes it stands for; a false from
    // it, a named class ("[:") or a missing "]" makes the whole read false:
    // the class is not analysed.
    template <typename TEscape>
    bool ParseClassBody(TStringBuf pattern, size_t& pos, std::bitset<256>& members, TEscape&& escape) {
        // One character of the class: a byte, or an escape that stands for one.
        auto single = [&](char ch, std::bitset<256>& bytes) {
            if (ch != '\\') {
                bytes.set(static_cast<unsigned char>(ch));
                return true;
            }
            return escape(pos, bytes);
        };
        const auto only = [](const std::bitset<256>& bytes) {
            size_t byte = 0;
            while (!bytes.test(byte)) {
                ++byte;
            }
            return static_cast<unsigned char>(byte);
        };
        bool negated = false;
        if (pos < pattern.size() && pattern[pos] == '^') {
            negated = true;
            ++pos;
        }
        bool first = true;
        while (pos < pattern.size()) {
            const char ch = pattern[pos++];
            if (ch == ']' && !first) {
                if (negated) {
                    members.flip();
                }
                return true;
            }
            first = false;
            if (ch == '[' && pos < pattern.size() && pattern[pos] == ':') {
                return false;
            }
            std::bitset<256> from;
            if (!single(ch, from) || from.none()) {
                return false;
            }
            if (from.count() != 1) {
                members |= from;  // a class such as \d: no range starts there
                continue;
            }
            // A range, unless the "-" is the last byte of the class.
            if (pos + 1 < pattern.size() && pattern[pos] == '-' && pattern[pos + 1] != ']') {
                ++pos;
                std::bitset<256> to;
                if (!single(pattern[pos++], to) || to.count() != 1) {
                    return false;
                }
                for (unsigned byte = only(from); byte <= only(to); ++byte) {
                    members.set(byte);
                }
            } else {
                members |= from;
            }
        }
        return false;
    }
}  // namespace NSearchers
