/*
 * Decodes hexadecimal text through a 256-entry table, built at compile time, that maps each byte
 * to its digit value or -1. HexDecode checks the length, then combines two lookups per output
 * byte, throwing a kexception for an odd length or a non-digit.
 */
#include "util/string/hex.h"

#include <array>

#include "util/generic/exception.h"

namespace {
    constexpr TThrowLocation InvalidCharLocation{"util/string/hex", 19};
    constexpr TThrowLocation OddLengthLocation{"util/string/hex", 35};

    // -1 for bytes that are not hexadecimal digits.
    constexpr std::array<signed char, 256> MakeDigitTable() noexcept {
        std::array<signed char, 256> table{};
        for (unsigned ch = 0; ch < 256; ++ch) {
            int value = -1;
            if (ch >= '0' && ch <= '9') {
                value = static_cast<int>(ch - '0');
            } else if (ch >= 'A' && ch <= 'F') {
                value = static_cast<int>(ch - 'A' + 10);
            } else if (ch >= 'a' && ch <= 'f') {
                value = static_cast<int>(ch - 'a' + 10);
            }
            table[ch] = static_cast<signed char>(value);
        }
        return table;
    }

    constexpr std::array<signed char, 256> DigitTable = MakeDigitTable();
}  // namespace

int HexDigitValue(char ch) {
    const int value = DigitTable[static_cast<unsigned char>(ch)];
    if (value < 0) {
        // The byte is printed as a signed 8-bit number, so bytes from 0x80 show as negative
        // values.
        throw InvalidCharLocation + kexception() << "invalid hex character " << static_cast<i8>(ch);
    }
    return value;
}

TString HexDecode(TStringBuf text) {
    // The length is checked first, so an odd text throws this error even if its characters are
    // also invalid.
    if (text.size() % 2 != 0) {
        throw OddLengthLocation + kexception() << "Odd buffer length passed to HexDecode";
    }
    TString result;
    if (text.empty()) {
        return result;
    }
    result.resize(text.size() / 2);
    char* out = result.Detach();
    for (size_t i = 0; i < text.size(); i += 2) {
        // The first character of a pair gives the high four bits: "4a" becomes 0x4A. A bad
        // character throws partway and the partly filled result is discarded.
        out[i / 2] = static_cast<char>((HexDigitValue(text[i]) << 4) | HexDigitValue(text[i + 1]));
    }
    return result;
}
