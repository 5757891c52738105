#include "internal/validation/validator.h"

#include "internal/validation/validator_cache.h"
#include "util/generic/exception.h"

#ifndef VESKLER_VALIDATION_HOST
#error "VESKLER_VALIDATION_HOST must name the validation service's host"
#endif

namespace NValidation {
    TValidator::TValidator(bool skipKnown, TString baseUrl, TString hostValue, TString internalToken)
        : TValidator(skipKnown, baseUrl, std::move(hostValue), baseUrl + "validate/", std::move(internalToken)) {}

    TValidator::TValidator(bool skipKnown, TString baseUrl, TString hostValue, TString validateUrl,
                           TString internalToken)
        : SkipKnown_(skipKnown)
        , BaseUrl_(std::move(baseUrl))
        , HostValue_(std::move(hostValue))
        , ValidateUrl_(std::move(validateUrl))
        , InternalToken_(std::move(internalToken))
        , Cache_(MakeHolder<TValidatorCache>(this)) {}

    TValidator::~TValidator() = default;

    TMaybe<TResult> TValidator::Validate(TStringBuf type, TStringBuf secret) {
        if (type.empty()) {
            throw TThrowLocation{"internal/validation/validator", 48} + TSystemError()
                << "call remote validation with empty type";
        }
        const TResultPtr result = Cache_->GetOrMake(type, secret);
        if (!result) {
            return Nothing();
        }
        return *result;
    }

    std::pair<bool, bool> TValidator::ValidateSsl(const TString& /*serial*/, const TVector<TString>& /*chain*/,
                                                  bool /*client*/, bool /*server*/) {
        // The remote call is not wired yet: no answer.
        return {false, false};
    }

    std::pair<bool, bool> TValidator::CheckKnown(TStringBuf /*vcs*/, TStringBuf /*secret*/) {
        // The remote call is not wired yet: no answer.
        return {false, false};
    }

    THolder<IValidator> MakeDefaultValidator() {
        // Every call of "search" and "mask" makes one: the texts are shared, not copied.
        static const TString baseUrl("http://" VESKLER_VALIDATION_HOST "/api/v1/");
        static const TString validateUrl(baseUrl + "validate/");
        return THolder<IValidator>(new TValidator(false, baseUrl, TString(), validateUrl, TString()));
    }
}  // namespace NValidation
