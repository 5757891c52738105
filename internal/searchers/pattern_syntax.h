#pragma once

// Small pieces of reading RE2 pattern text, shared by the analyses of the
// searchers' expressions.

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
}  // namespace NSearchers
