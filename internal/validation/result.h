#pragma once

// NValidation::TResult: one answer of the secret-validation service, and the
// pointer through which the validator's cache shares it with its readers.

#include <deque>
#include <memory>

#include "library/cpp/json/writer/json_value.h"
#include "util/generic/string.h"

namespace NValidation {
    // One validation answer. Fields other than Valid are filled only for a
    // valid secret.
    struct TResult {
        bool Valid = false;
        TString System;
        TString Type;
        TString Users;
        // In the order of the answer.
        std::deque<TString> Owners;
        TString ValidationUrl;
        // Whatever the service added, copied whole; undefined when absent.
        NJson::TJsonValue AdditionalInfo;
    };

    // A stored answer shared by the cache and its readers; the last one to let
    // go deletes it. Null stands for "no usable answer".
    using TResultPtr = std::shared_ptr<const TResult>;
}  // namespace NValidation
