#pragma once

// TCheckingSearcher: what the whole-token and the key=value searchers share:
// their compiled expressions, the check and mask rule of each finding, and
// the validated search.

#include <utility>

#include "internal/searchers/match_finder.h"
#include "internal/searchers/searcher.h"

namespace NSearchers {
    // What a searcher is called and what it reports.
    struct TSearcherInfo {
        // Also the type sent to the validator.
        TString Name;
        // The ESecretType bit of every finding.
        ui32 Type = 0;
        // Empty: ask the validator about each finding; true: keep every
        // finding; false: keep none.
        TMaybe<bool> ValidationMode;
    };

    class TCheckingSearcher: public ISearcher {
    public:
        // `validator` must outlive the searcher; it may be null, and then a
        // validated search keeps nothing.
        TCheckingSearcher(const TValidatorHolder* validator, TSearcherInfo info)
            : Validator_(validator), Info_(std::move(info)) {}

        // SearchPart with every place known.
        bool Search(const TSearchState& state, TVector<TSecretMatch>& out) const final;
        bool SearchValidated(const TSearchState& state, TVector<TSecretMatch>& out) const override;
        TString Name() const override { return Info_.Name; }
        TMaybe<bool> ValidationMode() const override { return Info_.ValidationMode; }
        TMaybe<TLiteralGroup> RequiredLiterals(size_t patternId) const override {
            return patternId < RequiredLiterals_.size() ? RequiredLiterals_[patternId] : Nothing();
        }

        virtual ui32 Type() const { return Info_.Type; }
        // Whether the decoded candidate of pattern k is a real secret.
        virtual bool Check(size_t k, TStringBuf candidate) const = 0;
        // (offset, length) of the bytes to mask, within the raw capture.
        virtual std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const = 0;

        const TVector<TCompiledPattern>& Compiled() const noexcept { return Compiled_; }
        // One per compiled expression, in the same order: finds its matches
        // as repeated FindAndConsume would.
        const TVector<TMatchFinder>& Finders() const noexcept { return Finders_; }

        // Appends {type, decoded capture, capture span, mask span} when the
        // check accepts the capture (a view into `text`); returns whether it did.
        bool AppendIfChecked(size_t k, TStringBuf text, TStringBuf capture, TVector<TSecretMatch>& out) const;

    protected:
        // Compiles `expression` for pattern k and appends it to the compiled
        // list, also when it fails; returns whether it compiled.
        bool AddCompiled(size_t k, const TString& expression);

        TVector<TMatchFinder> Finders_;
        // One per pattern of Patterns().
        TVector<TMaybe<TLiteralGroup>> RequiredLiterals_;

    private:
        const TValidatorHolder* Validator_;
        const TSearcherInfo Info_;
        TVector<TCompiledPattern> Compiled_;
    };
}  // namespace NSearchers
