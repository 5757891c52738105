/*
 * Connects a validator to its thread-safe cache. MakeKey gives each (type, secret) pair its key,
 * and MakeValue, run on a miss, makes the remote validate call with the owner's URL, headers and
 * flags, returning null whenever there is no answer.
 */
#include "internal/validation/validator_cache.h"

#include "internal/validation/error_log.h"
#include "internal/validation/remote.h"
#include "internal/validation/validator.h"
#include "util/string/cast.h"

namespace NValidation {
    TValidatorCache::TValidatorCache(const TValidator* owner) : Owner_(owner), Cache_(*this, MaxSize) {}

    TString TValidatorCache::MakeKey(const TStringBuf type, const TStringBuf secret) const {
        // The type's length first: ("ab", "c") and ("a", "bc") are different questions.
        char digits[20];
        // FormatUnsignedDecimal writes the digits and returns their count; 20 bytes hold any
        // 64-bit value. ("gitlab", "x") gives "6:gitlabx".
        const TStringBuf length(digits, FormatUnsignedDecimal(type.size(), digits));
        return ConcatParts<char>({length, ":", type, secret});
    }

    THolder<TResult> TValidatorCache::MakeValue(const TStringBuf type, const TStringBuf secret) const {
        if (!IsServiceType(type)) {
            // It would become part of the URL's path.
            ErrorLog().LogErrorWithType(ValidateTexts.Make, "type", type);
            return nullptr;
        }
        const TString escaped = EscapeFormValue(secret);
        const TCallLog log{ValidateTexts, "type", type, {secret, escaped, Owner_->InternalToken()}};
        TString form;
        // 7 bytes for "secret=" and 16 for "&skip_known=true".
        form.reserve(7 + escaped.size() + 16);
        form += "secret=";
        form += escaped;
        if (Owner_->SkipKnown()) {
            form += "&skip_known=true";
        }
        NJson::TJsonValue answer;
        // The type ends the path, as in ValidateUrl() + "gitlab".
        if (!CallService(Owner_->ValidateUrl() + type, Owner_->ExtraHeaders(), form,
                         "application/x-www-form-urlencoded", log, answer)) {
            return nullptr;
        }
        return ReadValidateAnswer(answer);
    }
}  // namespace NValidation
