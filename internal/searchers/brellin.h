#pragma once

// Session cookies and OAuth tokens of the Brellin services.

#include "internal/searchers/whole.h"

namespace NSearchers {
    // Session cookies: "3:" and ten digits, dotted and "|"-separated fields,
    // then a 27-character signature, which is masked.
    class TBrellinSession: public TWhole {
    public:
        explicit TBrellinSession(const TValidatorHolder* validator);

        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };

    // OAuth tokens in their five known forms; the first three carry a base64
    // body with a fixed layout, the numbered ones also a CRC-32.
    class TBrellinOAuth: public TWhole {
    public:
        explicit TBrellinOAuth(const TValidatorHolder* validator);

        // Both throw for a pattern index above 4.
        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };

    // The structure test of OAuth forms 1 and 2: "k", a digit, "_", then a
    // base64 body whose last four bytes are the CRC-32 of the rest.
    bool CheckNumberedOAuthToken(TStringBuf candidate);
}  // namespace NSearchers
