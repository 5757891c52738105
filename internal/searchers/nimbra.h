#pragma once

// Credentials of the Nimbra cloud platform: API keys, session cookies and
// access tokens.

#include "internal/searchers/whole.h"

namespace NSearchers {
    // "AQVN" and 36 base64 characters that decode to a fixed header.
    class TNimbraApiKey: public TWhole {
    public:
        using TWhole::TWhole;

        TString Name() const override;
        TMaybe<bool> ValidationMode() const override;
        TVector<TString> TokenPatterns() const override;
        ui32 Type() const override;
        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };

    // The dotted "c1." cookies and "t1." tokens share one check and mask rule.
    class TNimbraDotted: public TWhole {
    public:
        using TWhole::TWhole;

        TMaybe<bool> ValidationMode() const override;
        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };

    class TNimbraCookie: public TNimbraDotted {
    public:
        using TNimbraDotted::TNimbraDotted;

        TString Name() const override;
        TVector<TString> TokenPatterns() const override;
        ui32 Type() const override;
    };

    class TNimbraToken: public TNimbraDotted {
    public:
        using TNimbraDotted::TNimbraDotted;

        TString Name() const override;
        TVector<TString> TokenPatterns() const override;
        ui32 Type() const override;
    };

    // The bytes after the last "." of the capture; the whole capture without one.
    std::pair<size_t, size_t> MaskAfterLastDot(TStringBuf capture);
}  // namespace NSearchers
