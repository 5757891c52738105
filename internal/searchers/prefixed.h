#pragma once

// TPrefixed: the searcher for a secret written as the value of a named key,
// in the usual forms of key and value: plain, quoted, JSON-escaped or
// percent-encoded, with ":", "=" or "=>". The key matches in any case.
//
// The store's pattern set holds only the key prefixes (key and separator),
// so the searcher runs whenever a key with a separator occurs in the text;
// then every compiled key+value expression reports at most one finding.

#include "internal/searchers/checking.h"

namespace NSearchers {
    class TPrefixed: public TCheckingSearcher {
    public:
        TPrefixed(const TValidatorHolder* validator, TSearcherInfo info, TVector<TString> keys,
                  TVector<TString> valuePatterns)
            : TCheckingSearcher(validator, std::move(info))
            , Keys_(std::move(keys))
            , ValuePatterns_(std::move(valuePatterns)) {}

        bool Compile() override;
        // Ignores the pattern id: every compiled expression runs. Its
        // findings come with the part whose horizon is past the text's end.
        bool SearchPart(const TSearchState& state, TSearchProgress& progress, TVector<TSecretMatch>& out) const override;
        TVector<TString> Patterns() const override;

        // The key texts, matched in any case.
        virtual TVector<TString> Keys() const { return Keys_; }
        virtual TVector<TString> ValuePatterns() const { return ValuePatterns_; }

        // The separator between key and value, as one non-capturing group.
        static const TString& Separator();

    private:
        const TVector<TString> Keys_;
        const TVector<TString> ValuePatterns_;
        TVector<TString> KeyPrefixes_;
        // Compiled expression i belongs to key i / ValueCount_.
        size_t ValueCount_ = 0;
    };

    // The signature of an S3 presigned URL: 64 lower-case letters and digits
    // after "x-amz-signature".
    class TS3Presign: public TPrefixed {
    public:
        explicit TS3Presign(const TValidatorHolder* validator);

        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };
}  // namespace NSearchers
