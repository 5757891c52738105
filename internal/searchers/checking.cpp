/*
 * Carries out the search flow that TCheckingSearcher shares with its subclasses. Search runs
 * SearchPart once over the whole text. SearchValidated filters those findings, either by the
 * validation mode or by the validator. AppendIfChecked turns one capture into a finding once the
 * subclass's Check accepts it. AddCompiled appends one RE2 entry per call to the compiled list.
 */
#include "internal/searchers/checking.h"

#include <algorithm>
#include <iterator>

#include "internal/string_utils/common.h"

namespace NSearchers {
    bool TCheckingSearcher::Search(const TSearchState& state, TVector<TSecretMatch>& out) const {
        TSearchState whole = state;
        // The largest size_t as horizon is the every-place-known case; working on a copy leaves
        // the caller's state untouched.
        whole.Horizon = static_cast<size_t>(-1);
        TSearchProgress progress;
        return SearchPart(whole, progress, out);
    }

    bool TCheckingSearcher::SearchValidated(const TSearchState& state, TVector<TSecretMatch>& out) const {
        // A null holder, or one that tests false, keeps nothing, and no search is run.
        if (!Validator_ || !*Validator_) {
            return false;
        }
        TVector<TSecretMatch> found;
        if (!Search(state, found)) {
            return false;
        }
        const TMaybe<bool> mode = ValidationMode();
        // A set mode decides for all findings at once and the validator is not asked: true moves
        // every finding to out, false drops them all.
        if (mode) {
            if (*mode) {
                std::move(found.begin(), found.end(), std::back_inserter(out));
            }
            return *mode;
        }
        bool kept = false;
        // Each finding goes to the validator under Name(); one with no result or an invalid result
        // is dropped.
        for (TSecretMatch& match : found) {
            const TMaybe<NValidation::TResult> result = (*Validator_)->Validate(Name(), match.Secret);
            if (result && result->Valid) {
                out.push_back(std::move(match));
                kept = true;
            }
        }
        return kept;
    }

    bool TCheckingSearcher::AddCompiled(size_t k, const TString& expression) {
        Compiled_.push_back(TCompiledPattern{
            k, MakeHolder<RE2>(re2::StringPiece(expression.data(), expression.size()), SearcherRe2Options())});
        // The failed entry stays appended, so the caller must act on false.
        return Compiled_.back().Regexp->ok();
    }

    bool TCheckingSearcher::AppendIfChecked(size_t k, TStringBuf text, TStringBuf capture,
                                            TVector<TSecretMatch>& out) const {
        // Most captures need no decoding: check them in place and copy only what is kept.
        const bool encoded = capture.find('%') != TStringBuf::npos;
        TString decoded = encoded ? PercentDecode(capture) : TString();
        // Check sees the decoded text, but MaskRange and both spans use the raw capture, so they
        // index the scanned text.
        if (!Check(k, encoded ? TStringBuf(decoded) : capture)) {
            return false;
        }
        TString candidate = encoded ? std::move(decoded) : TString(capture);
        const auto [offset, length] = MaskRange(k, capture);
        // Only meaningful because capture is a view into text.
        const ui64 from = static_cast<ui64>(capture.data() - text.data());
        out.push_back(
            TSecretMatch{Type(), std::move(candidate), TSpan{from, capture.size()}, TSpan{from + offset, length}});
        return true;
    }
}  // namespace NSearchers
