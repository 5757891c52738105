#pragma once

// NJson::IsUtf8: the UTF-8 check of the JSON reader and writer.
//
//   if (!NJson::IsUtf8(text, NJson::EUtf8Surrogates::Refuse)) { ... }

#include "util/generic/strbuf.h"

namespace NJson {
    // Whether surrogate code points (ED A0 80 to ED BF BF) pass the check:
    // the writer lets them through, the reader refuses them as rapidjson does.
    enum class EUtf8Surrogates {
        Allow,
        Refuse,
    };

    // Whether the bytes are well-formed UTF-8: shortest forms only, code
    // points up to U+10FFFF; surrogate code points as `surrogates` says.
    bool IsUtf8(TStringBuf text, EUtf8Surrogates surrogates = EUtf8Surrogates::Allow) noexcept;
}  // namespace NJson
