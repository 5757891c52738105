#include "internal/validation/validator.h"

#include "internal/validation/validator_cache.h"
#include "util/generic/exception.h"

#ifndef VESKLER_VALIDATION_HOST
#error "VESKLER_VALIDATION_HOST must name the validation service's host"
#endif

namespace NValidation {
    TValidator::TValidator(bool skipKnown, TString baseUrl, TString hostValue, TString internalToken)
        : SkipKnown_(skipKnown)
        , BaseUrl_(std::move(baseUrl))
        , HostValue_(std::move(hostValue))
        , ValidateUrl_(BaseUrl_ + "validate/")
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
        return MakeHolder<TValidator>(false, TString("http://" VESKLER_VALIDATION_HOST "/api/v1/"), TString(),
                                      TString());
    }
}  // namespace NValidation
