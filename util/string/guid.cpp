/*
 * Formats a TGUID as four lower-case hexadecimal words joined by '-', and builds a new id from two
 * 64-bit random values.
 */
#include "util/string/guid.h"

#include "util/random/random.h"
#include "util/string/cast.h"

TString GuidToString(const TGUID& guid) {
    TString text;
    text.reserve(50);
    char digits[16];
    for (size_t i = 0; i < 4; ++i) {
        if (i) {
            text.push_back('-');
        }
        text.append(digits, FormatHex(guid.Words[i], digits));
    }
    // FormatHex writes upper case, so the joined text is lowered in one pass.
    text.ToLowerInPlace();
    return text;
}

TGUID CreateGuid() {
    TGUID guid;
    for (size_t half = 0; half < 2; ++half) {
        const ui64 value = NextRandom64();
        guid.Words[2 * half] = static_cast<ui32>(value);
        guid.Words[2 * half + 1] = static_cast<ui32>(value >> 32);
    }
    return guid;
}
