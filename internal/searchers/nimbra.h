#pragma once

// Credentials of the Nimbra cloud platform: API keys, session cookies and
// access tokens.

#include "internal/searchers/secret_types.h"
#include "internal/searchers/whole.h"

namespace NSearchers {
    // "AQVN" and 36 base64 characters that decode to a fixed header.
    class TNimbraApiKey: public TWhole {
    public:
        explicit TNimbraApiKey(const TValidatorHolder* validator);

        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };

    // The dotted "c1." cookies and "t1." tokens share one check and mask rule.
    class TNimbraDotted: public TWhole {
    public:
        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;

    protected:
        // `kind` is "c" for cookies, "t" for tokens.
        TNimbraDotted(const TValidatorHolder* validator, TString name, ESecretType type, TStringBuf kind);
    };

    class TNimbraCookie: public TNimbraDotted {
    public:
        explicit TNimbraCookie(const TValidatorHolder* validator)
            : TNimbraDotted(validator, "nimbra-cookie", ESecretType::NimbraCookie, "c") {}
    };

    class TNimbraToken: public TNimbraDotted {
    public:
        explicit TNimbraToken(const TValidatorHolder* validator)
            : TNimbraDotted(validator, "nimbra-token", ESecretType::NimbraToken, "t") {}
    };

    // The bytes after the last "." of the capture; the whole capture without one.
    std::pair<size_t, size_t> MaskAfterLastDot(TStringBuf capture);
}  // namespace NSearchers
