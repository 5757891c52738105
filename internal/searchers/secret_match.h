#pragma once

// One finding of a searcher and the byte span it points into the text with.
//
//   out.push_back({static_cast<ui32>(ESecretType::Gitlab), secret, {from, len}, {from + offset, maskLen}});
//
// Offsets and lengths count bytes of the searched text (the UTF-8 form of the
// caller's string), not characters.

#include "util/generic/string.h"
#include "util/system/types.h"

namespace NSearchers {
    // A range of bytes in the searched text.
    struct TSpan {
        ui64 From = 0;
        ui64 Len = 0;

        friend bool operator==(const TSpan&, const TSpan&) = default;
    };

    // One accepted secret. Findings are only ever appended to the caller's
    // vector, in the order the searchers find them.
    struct TSecretMatch {
        // The single ESecretType bit of the searcher that found it.
        ui32 Type = 0;
        // The capture after percent-decoding; a capture without "%" unchanged,
        // so it may be shorter than SecretPos.Len.
        TString Secret;
        // The raw capture in the text, before decoding.
        TSpan SecretPos;
        // The bytes to mask: a part of SecretPos chosen by the searcher's mask rule.
        TSpan MaskPos;

        friend bool operator==(const TSecretMatch&, const TSecretMatch&) = default;
    };
}  // namespace NSearchers
