/*
 * Builds the TypeError message for a JavaScript argument of the wrong type and throws it. The
 * napi_valuetype overload turns the given type into its name and hands it to the TStringBuf
 * overload, which does all the formatting and throwing.
 */
#include "js/native/lib/type_mismatch.h"

namespace NNodejs {
    TStringBuf ValueTypeName(napi_valuetype type) noexcept {
        switch (type) {
            case napi_undefined:
                return "undefined";
            case napi_null:
                return "null";
            case napi_boolean:
                return "boolean";
            case napi_number:
                return "number";
            case napi_string:
                return "string";
            case napi_symbol:
                return "symbol";
            case napi_object:
                return "object";
            case napi_function:
                return "function";
            case napi_external:
                return "external";
            case napi_bigint:
                return "bigint";
        }
        // Reached for any napi_valuetype value that the switch does not name.
        return "unknown";
    }

    void ThrowParseTypeMismatch(Napi::Env env, napi_valuetype expected, napi_valuetype actual,
                                const TVector<TString>& path) {
        ThrowParseTypeMismatch(env, expected, ValueTypeName(actual), path);
    }

    void ThrowParseTypeMismatch(Napi::Env env, napi_valuetype expected, TStringBuf actual,
                                const TVector<TString>& path) {
        // The path parts are joined with " / "; an empty path leaves nothing between "of" and the
        // colon.
        TString message = "Wrong type of " + JoinStringRange(path.begin(), path.end(), " / ") + ": expected " +
                          TString(ValueTypeName(expected)) + ", got " + TString(actual);
        // The explicit length passes exactly the message's bytes to the std::string, with no
        // reliance on a terminator.
        throw Napi::TypeError::New(env, std::string(message.data(), message.size()));
    }
}  // namespace NNodejs
