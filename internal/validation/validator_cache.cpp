#include "internal/validation/validator_cache.h"

namespace NValidation {
    TValidatorCache::TValidatorCache(const TValidator* owner) : Owner_(owner), Cache_(*this, MaxSize) {}

    TString TValidatorCache::MakeKey(const TStringBuf type, const TStringBuf secret) const {
        return ConcatParts<char>({type, secret});
    }

    THolder<TResult> TValidatorCache::MakeValue(const TStringBuf /*type*/, const TStringBuf /*secret*/) const {
        // The remote call is not wired yet: a miss stores no result.
        return nullptr;
    }
}  // namespace NValidation
