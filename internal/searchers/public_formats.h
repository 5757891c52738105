#pragma once

// Secrets of public formats: JSON Web Tokens, GitLab tokens and passwords
// written into URLs.

#include "internal/searchers/whole.h"

namespace NSearchers {
    // Header, payload and signature; header and payload must look like
    // base64 JSON. The signature is masked.
    class TJwt: public TWhole {
    public:
        explicit TJwt(const TValidatorHolder* validator);

        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };

    // Personal, pipeline-trigger and runner-registration tokens; the random
    // tail is masked.
    class TGitlab: public TWhole {
    public:
        explicit TGitlab(const TValidatorHolder* validator);

        // Both throw for a pattern index above 2.
        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };

    // scheme://user:password@host; the whole URL is the secret, the password
    // is masked.
    class TUrlPassword: public TWhole {
    public:
        explicit TUrlPassword(const TValidatorHolder* validator);

        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };
}  // namespace NSearchers
