#pragma once

// TPrefixed: the searcher for a secret written as the value of a named key,
// in the usual forms of key and value: plain, quoted, JSON-escaped or
// percent-encoded, with ":", "=" or "=>". The key matches in any case.
//
// The store's pattern set holds only the key prefixes (key and separator),
// so the searcher runs whenever a key with a separator occurs in the text;
// then every compiled key+value expression reports at most one finding.

#include "internal/searchers/checking.h"
#include "internal/searchers/match_finder.h"

namespace NSearchers {
    class TPrefixed: public TCheckingSearcher {
    public:
        using TCheckingSearcher::TCheckingSearcher;

        bool Compile() override;
        // Ignores the pattern id: every compiled expression runs.
        bool Search(const TSearchState& state, TVector<TSecretMatch>& out) const override;
        TVector<TString> Patterns() const override;

        virtual TVector<TString> Keys() const = 0;
        virtual TVector<TString> ValuePatterns() const = 0;

        // The separator between key and value, as one non-capturing group.
        static const TString& Separator();

    private:
        TVector<TString> KeyPrefixes_;
        // One per compiled expression: looks for its key first.
        TVector<TMatchFinder> Finders_;
    };

    // The signature of an S3 presigned URL: 64 lower-case letters and digits
    // after "x-amz-signature".
    class TS3Presign: public TPrefixed {
    public:
        using TPrefixed::TPrefixed;

        TVector<TString> Keys() const override;
        TVector<TString> ValuePatterns() const override;
        TString Name() const override;
        ui32 Type() const override;
        TMaybe<bool> ValidationMode() const override;
        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };
}  // namespace NSearchers
