#pragma once

// Codec names are a fixed text followed by the level in decimal.

#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/string/cast.h"

namespace NBlockCodecs {
    inline TString LevelName(TStringBuf prefix, ui64 level) {
        char digits[24];
        TString name(prefix);
        name.append(digits, FormatUnsignedDecimal(level, digits));
        return name;
    }
}  // namespace NBlockCodecs
