#pragma once

// TWhole: the searcher for secrets that are whole tokens. A concrete class
// gives its token patterns, name, type bit, validation mode, check and mask
// rule; TWhole wraps each pattern in the three boundary forms, compiles them,
// finds the bounded occurrences, percent-decodes, checks and records them.
//
// Compiled-list index 3k + p is token pattern k under boundary pair p:
//   0: at the start of the remaining input, then a blank or the end;
//   1: after a punctuation or blank byte, before one (not "=") or the end;
//   2: the same bytes percent-encoded with upper-case hex digits.
// Group 1 of every expression is the token.

#include "internal/searchers/checking.h"

namespace NSearchers {
    class TWhole: public TCheckingSearcher {
    public:
        // `matchUrlEncodedSeparators`: whether ":", "|" and "." escaped in a
        // token pattern also match "%3A", "%7C" and "%2E" (either case of the
        // hex digit).
        TWhole(const TValidatorHolder* validator, TSearcherInfo info, TVector<TString> tokenPatterns,
               bool matchUrlEncodedSeparators = true)
            : TCheckingSearcher(validator, std::move(info))
            , TokenPatterns_(std::move(tokenPatterns))
            , MatchUrlEncodedSeparators_(matchUrlEncodedSeparators) {}

        bool Compile() override;
        bool SearchPart(const TSearchState& state, TSearchProgress& progress, TVector<TSecretMatch>& out) const override;
        TVector<TString> Patterns() const override;

        virtual bool MatchUrlEncodedSeparators() const { return MatchUrlEncodedSeparators_; }
        virtual TVector<TString> TokenPatterns() const { return TokenPatterns_; }

        struct TBoundaryPair {
            TString Prefix;
            TString Suffix;
        };
        // The three boundary pairs, in order.
        static const TVector<TBoundaryPair>& BoundaryPairs();
        // The pattern with escaped ":", "|" and "." also matching their
        // percent-encoded forms.
        static TString RewriteSeparators(TString pattern);
        // Whether the byte may stand right before a token.
        static bool IsLeftBoundaryByte(char ch) noexcept;
        // Whether the byte may stand right after a token.
        static bool IsRightBoundaryByte(char ch) noexcept;
        // Whether `text` starts with "%" and the upper-case hex code of a
        // byte that may stand before (or after) a token.
        static bool IsPercentBoundary(TStringBuf text, bool after) noexcept;
        // Whether a token of some boundary pair can start at `place`: at the
        // start of the text, after a byte that may stand before a token (the
        // start-of-input pair follows the blank that ended its last match),
        // or after a percent-encoded byte.
        static bool TokenCanStartAt(TStringBuf text, size_t place) noexcept;

    private:
        const TVector<TString> TokenPatterns_;
        const bool MatchUrlEncodedSeparators_;
    };
}  // namespace NSearchers
