#pragma once

// Secrets of public formats: JSON Web Tokens, GitLab tokens and passwords
// written into URLs.

#include "internal/searchers/whole.h"

namespace NSearchers {
    // Header, payload and signature; header and payload must look like
    // base64 JSON.
    class TJwt: public TWhole {
    public:
        using TWhole::TWhole;

        TString Name() const override;
        TMaybe<bool> ValidationMode() const override;
        TVector<TString> TokenPatterns() const override;
        ui32 Type() const override;
        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };

    // Personal, pipeline-trigger and runner-registration tokens; the random
    // tail is masked.
    class TGitlab: public TWhole {
    public:
        using TWhole::TWhole;

        TString Name() const override;
        TMaybe<bool> ValidationMode() const override;
        TVector<TString> TokenPatterns() const override;
        ui32 Type() const override;
        // Throws for a pattern index above 2.
        bool Check(size_t k, TStringBuf candidate) const override;
        // Throws for a pattern index above 2.
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };

    // scheme://user:password@host; the whole URL is the secret, the password
    // is masked.
    class TUrlPassword: public TWhole {
    public:
        using TWhole::TWhole;

        TString Name() const override;
        TMaybe<bool> ValidationMode() const override;
        bool MatchUrlEncodedSeparators() const override;
        TVector<TString> TokenPatterns() const override;
        ui32 Type() const override;
        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };
}  // namespace NSearchers
