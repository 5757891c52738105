#include "util/string/guid.h"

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
    text.ToLowerInPlace();
    return text;
}
