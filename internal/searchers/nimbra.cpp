/*
 * Confirms and masks two kinds of credential candidate. One is a prefixed key, checked by
 * base64-decoding it and testing fixed header bytes; the others are dotted three-part strings,
 * checked by their case mix.
 */
#include "internal/searchers/nimbra.h"

#include "internal/searchers/secret_types.h"
#include "internal/string_utils/common.h"
#include "library/cpp/string_utils/base64/codecs.h"

namespace NSearchers {
    TNimbraApiKey::TNimbraApiKey(const TValidatorHolder* validator)
        : TWhole(validator, {"nimbra-apikey", static_cast<ui32>(ESecretType::NimbraApiKey), Nothing()},
                 {"AQVN[A-Za-z0-9_-]{36}"}) {}

    bool TNimbraApiKey::Check(size_t, TStringBuf candidate) const {
        // 40 base64 characters decode to at most 30 bytes, the size of decoded.
        if (candidate.size() != 40 || AllSameBytes(candidate.substr(4))) {
            return false;
        }
        ui8 decoded[30];
        size_t decodedLen = 0;
        Base64Codecs().Decode(candidate.data(), candidate.size(), reinterpret_cast<char*>(decoded), &decodedLen);
        return decodedLen == 30 && decoded[0] == 0x01 && decoded[1] == 0x05 && decoded[2] == 0x4D &&
               (decoded[3] & 0xE0) == 0xC0;
    }

    // An offset and a length: the 36 bytes after the four-byte prefix are masked.
    std::pair<size_t, size_t> TNimbraApiKey::MaskRange(size_t, TStringBuf) const {
        return {4, 36};
    }

    TNimbraDotted::TNimbraDotted(const TValidatorHolder* validator, TString name, ESecretType type, TStringBuf kind)
        : TWhole(validator, {std::move(name), static_cast<ui32>(type), Nothing()},
                 {TString(kind) + "1\\.[A-Z0-9a-z_-]+[=]{0,2}\\.[A-Z0-9a-z_-]{86}[=]{0,2}"}) {}

    bool TNimbraDotted::Check(size_t, TStringBuf candidate) const {
        // The last 80 bytes lie within the 86-byte final part and its padding.
        if (AllSameBytes(candidate.size() > 80 ? candidate.substr(candidate.size() - 80) : candidate)) {
            return false;
        }
        // The expression allows exactly two dots, so a match splits into the kind with "1", the
        // middle part and the final part.
        const TVector<TString> parts = SplitNonEmpty(candidate, '.');
        return parts.size() == 3 && IsMixedCaseOver(parts[1], "*-=_") && IsMixedCaseOver(parts[2], "*-=_");
    }

    std::pair<size_t, size_t> TNimbraDotted::MaskRange(size_t, TStringBuf capture) const {
        return MaskAfterLastDot(capture);
    }

    // For "c1.ab.cd" the last dot is at 5, giving {6, 2}.
    std::pair<size_t, size_t> MaskAfterLastDot(TStringBuf capture) {
        const size_t dot = capture.rfind('.');
        if (dot == TStringBuf::npos) {
            return {0, capture.size()};
        }
        return {dot + 1, capture.size() - dot - 1};
    }
}  // namespace NSearchers
