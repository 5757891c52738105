#include "internal/searchers/checking.h"

#include "internal/string_utils/common.h"

namespace NSearchers {
    bool TCheckingSearcher::SearchValidated(const TSearchState& state, TVector<TSecretMatch>& out) const {
        if (!Validator_ || !*Validator_) {
            return false;
        }
        TVector<TSecretMatch> found;
        if (!Search(state, found)) {
            return false;
        }
        return KeepValidated(*this, Validator_, found, out);
    }

    bool TCheckingSearcher::AddCompiled(size_t k, const TString& expression) {
        Compiled_.push_back(TCompiledPattern{
            k, MakeHolder<RE2>(re2::StringPiece(expression.data(), expression.size()), SearcherRe2Options())});
        return Compiled_.back().Regexp->ok();
    }

    bool TCheckingSearcher::AppendIfChecked(size_t k, TStringBuf text, TStringBuf capture,
                                            TVector<TSecretMatch>& out) const {
        TString candidate = capture.find('%') == TStringBuf::npos ? TString(capture) : PercentDecode(capture);
        if (!Check(k, candidate)) {
            return false;
        }
        const auto [offset, length] = MaskRange(k, capture);
        const ui64 from = static_cast<ui64>(capture.data() - text.data());
        out.push_back(
            TSecretMatch{Type(), std::move(candidate), TSpan{from, capture.size()}, TSpan{from + offset, length}});
        return true;
    }
}  // namespace NSearchers
