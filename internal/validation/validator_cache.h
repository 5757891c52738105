#pragma once

// NValidation::TValidatorCache: a validator's cache of answers, holding at most
// 1000 of them, each made by one remote validate call on a miss.
//
//   TValidatorCache cache(&validator);
//   TResultPtr result = cache.GetOrMake("gitlab", secret);   // null: no answer

#include "internal/validation/result.h"
#include "internal/validation/thread_safe_cache.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"

namespace NValidation {
    class TValidator;

    using TValidatorCacheBase =
        NPrivate::TThreadSafeCache<TString, TResult, NPrivate::TLWHelper::TListType,
                                   NPrivate::EGettersPromotionPolicy::Unpromoted, const TStringBuf, const TStringBuf>;

    class TValidatorCache: public TValidatorCacheBase::ICallbacks {
    public:
        static constexpr size_t MaxSize = 1000;

        // `owner` supplies the URLs, headers and flags of the remote call and
        // must outlive the cache.
        explicit TValidatorCache(const TValidator* owner);

        TValidatorCache(const TValidatorCache&) = delete;
        TValidatorCache& operator=(const TValidatorCache&) = delete;

        // The stored answer for (type, secret), asking the service on a miss.
        TResultPtr GetOrMake(TStringBuf type, TStringBuf secret) { return Cache_.GetOrMake(type, secret); }

        // The decimal length of `type`, ":", then the bytes of `type` and of `secret`.
        TString MakeKey(const TStringBuf type, const TStringBuf secret) const override;
        // The service's answer, or null when there is none.
        THolder<TResult> MakeValue(const TStringBuf type, const TStringBuf secret) const override;

    private:
        const TValidator* const Owner_;
        TValidatorCacheBase Cache_;
    };
}  // namespace NValidation
