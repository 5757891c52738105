#include "internal/searchers/nimbra.h"

#include "internal/searchers/secret_types.h"
#include "internal/string_utils/common.h"
#include "library/cpp/string_utils/base64/codecs.h"

namespace NSearchers {
    TString TNimbraApiKey::Name() const {
        return "nimbra-apikey";
    }

    TMaybe<bool> TNimbraApiKey::ValidationMode() const {
        return Nothing();
    }

    TVector<TString> TNimbraApiKey::TokenPatterns() const {
        return {"AQVN[A-Za-z0-9_-]{36}"};
    }

    ui32 TNimbraApiKey::Type() const {
        return static_cast<ui32>(ESecretType::NimbraApiKey);
    }

    bool TNimbraApiKey::Check(size_t, TStringBuf candidate) const {
        if (candidate.size() != 40 || AllSameBytes(candidate.substr(4))) {
            return false;
        }
        ui8 decoded[30];
        size_t decodedLen = 0;
        Base64Codecs().Decode(candidate.data(), candidate.size(), reinterpret_cast<char*>(decoded), &decodedLen);
        return decodedLen == 30 && decoded[0] == 0x01 && decoded[1] == 0x05 && decoded[2] == 0x4D &&
               (decoded[3] & 0xE0) == 0xC0;
    }

    std::pair<size_t, size_t> TNimbraApiKey::MaskRange(size_t, TStringBuf) const {
        return {4, 36};
    }

    TMaybe<bool> TNimbraDotted::ValidationMode() const {
        return Nothing();
    }

    bool TNimbraDotted::Check(size_t, TStringBuf candidate) const {
        if (AllSameBytes(candidate.size() > 80 ? candidate.substr(candidate.size() - 80) : candidate)) {
            return false;
        }
        const TVector<TString> parts = SplitNonEmpty(candidate, '.');
        return parts.size() == 3 && IsMixedCaseOver(parts[1], "*-=_") && IsMixedCaseOver(parts[2], "*-=_");
    }

    std::pair<size_t, size_t> TNimbraDotted::MaskRange(size_t, TStringBuf capture) const {
        return MaskAfterLastDot(capture);
    }

    TString TNimbraCookie::Name() const {
        return "nimbra-cookie";
    }

    TVector<TString> TNimbraCookie::TokenPatterns() const {
        return {"c1\\.[A-Z0-9a-z_-]+[=]{0,2}\\.[A-Z0-9a-z_-]{86}[=]{0,2}"};
    }

    ui32 TNimbraCookie::Type() const {
        return static_cast<ui32>(ESecretType::NimbraCookie);
    }

    TString TNimbraToken::Name() const {
        return "nimbra-token";
    }

    TVector<TString> TNimbraToken::TokenPatterns() const {
        return {"t1\\.[A-Z0-9a-z_-]+[=]{0,2}\\.[A-Z0-9a-z_-]{86}[=]{0,2}"};
    }

    ui32 TNimbraToken::Type() const {
        return static_cast<ui32>(ESecretType::NimbraToken);
    }

    std::pair<size_t, size_t> MaskAfterLastDot(TStringBuf capture) {
        const size_t dot = capture.rfind('.');
        if (dot == TStringBuf::npos) {
            return {0, capture.size()};
        }
        return {dot + 1, capture.size() - dot - 1};
    }
}  // namespace NSearchers
