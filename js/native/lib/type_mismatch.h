#pragma once

// The TypeError for an argument of the wrong type, as the host environment
// would raise it.

#include <napi.h>

#include "util/generic/string.h"
#include "util/generic/vector.h"

namespace NNodejs {
    // The name of a JavaScript value type as typeof would print it.
    TStringBuf ValueTypeName(napi_valuetype type) noexcept;

    // Throws a Napi::TypeError naming the argument path, the expected type and
    // the type given, e.g. "Wrong type of argument 0, data: expected string, got number".
    [[noreturn]] void ThrowParseTypeMismatch(Napi::Env env, napi_valuetype expected, napi_valuetype actual,
                                             const TVector<TString>& path);

    // The same with what was given described by `actual`, e.g. "Buffer or
    // Uint8Array (...)".
    [[noreturn]] void ThrowParseTypeMismatch(Napi::Env env, napi_valuetype expected, TStringBuf actual,
                                             const TVector<TString>& path);
}  // namespace NNodejs
