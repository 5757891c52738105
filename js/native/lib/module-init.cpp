// The Node.js binding: registers the module "veskler" and its two functions.
//
//   const veskler = require("veskler");
//   veskler.search(text);  // {secrets: [{type, typeName, secret, secretPos, maskPos}, ...]}
//   veskler.mask(text);    // {secrets: [...], masked: text with every mask span as "X"}
//
// Positions are byte offsets and lengths in the UTF-8 form of the text.

#include <napi.h>

#include "internal/searchers/secret_types.h"
#include "internal/searchers_store/searchers_store.h"
#include "internal/validation/validator.h"
#include "js/native/lib/type_mismatch.h"
#include "util/string/cast.h"

namespace {
    // Where ParseArguments puts the one string argument.
    struct TArgumentDescriptor {
        TString* Target;
        TString Name;
    };

    TString FormatSignature(const TArgumentDescriptor& argument) {
        return "(" + argument.Name + " : string)";
    }

    void FromJsTrait(napi_env env, napi_value value, TString& target) {
        size_t length = 0;
        if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
            throw Napi::Error::New(env, "FromJsTrait<TString> napi_get_value_string_utf8 with length failed");
        }
        if (length == 0) {
            target = TString();
            return;
        }
        target = TString();
        target.resize(length);
        size_t copied = 0;
        if (napi_get_value_string_utf8(env, value, target.Detach(), length + 1, &copied) != napi_ok) {
            throw Napi::Error::New(env, "FromJsTrait<TString> napi_get_value_string_utf8 with data failed");
        }
        if (copied != length) {
            throw Napi::Error::New(env, "Amount of bytes copied does not match with buffer size");
        }
    }

    void ParseArguments(const Napi::CallbackInfo& info, const TArgumentDescriptor& argument) {
        Napi::Env env = info.Env();
        if (info.Length() != 1) {
            const TString message = "Invalid arguments count, should be: " + FormatSignature(argument);
            throw Napi::Error::New(env, std::string(message.data(), message.size()));
        }
        const Napi::Value value = info[0];
        const napi_valuetype type = value.Type();
        if (type != napi_string) {
            NNodejs::ThrowParseTypeMismatch(env, napi_string, type, {"argument 0, " + argument.Name});
        }
        FromJsTrait(env, value, *argument.Target);
    }

    Napi::String StringToJs(Napi::Env env, TStringBuf bytes) {
        return Napi::String::New(env, bytes.data(), bytes.size());
    }

    Napi::Object SpanToJs(Napi::Env env, const NSearchers::TSpan& span) {
        Napi::Object object = Napi::Object::New(env);
        object.Set("from", Napi::Number::New(env, static_cast<double>(span.From)));
        object.Set("len", Napi::Number::New(env, static_cast<double>(span.Len)));
        return object;
    }

    Napi::Array SecretsToJs(Napi::Env env, const TVector<NSearchers::TSecretMatch>& findings) {
        Napi::Array array = Napi::Array::New(env, findings.size());
        for (size_t i = 0; i < findings.size(); ++i) {
            const NSearchers::TSecretMatch& finding = findings[i];
            const TString* name = FindSecretTypeName(finding.Type);
            Napi::Object object = Napi::Object::New(env);
            object.Set("type", Napi::Number::New(env, finding.Type));
            object.Set("typeName", StringToJs(env, name ? TStringBuf(*name) : TStringBuf("UnknownToVesklerBindings")));
            object.Set("secret", StringToJs(env, finding.Secret));
            object.Set("secretPos", SpanToJs(env, finding.SecretPos));
            object.Set("maskPos", SpanToJs(env, finding.MaskPos));
            array.Set(static_cast<uint32_t>(i), object);
        }
        return array;
    }

    // What both functions share: a fresh validator for the call, the store
    // (built by the first call of the process, before the arguments are
    // looked at), the text and its findings.
    struct TCall {
        explicit TCall(const Napi::CallbackInfo& info)
            : Validator(NValidation::MakeDefaultValidator()), Store(SearchersStoreInstance()) {
            ParseArguments(info, {&Text, "data"});
            Findings = Store->Search(Text);
        }

        THolder<NValidation::IValidator> Validator;
        const TSearchersStore* Store;
        TString Text;
        TVector<NSearchers::TSecretMatch> Findings;
    };

    Napi::Value JsSearch(const Napi::CallbackInfo& info) {
        TCall call(info);
        Napi::Object result = Napi::Object::New(info.Env());
        result.Set("secrets", SecretsToJs(info.Env(), call.Findings));
        return result;
    }

    Napi::Value JsMask(const Napi::CallbackInfo& info) {
        TCall call(info);
        // Every mask span lies inside the text; overlapping spans are simply
        // written again.
        char* bytes = call.Text.empty() ? nullptr : call.Text.Detach();
        for (const NSearchers::TSecretMatch& finding : call.Findings) {
            for (ui64 i = 0; i < finding.MaskPos.Len; ++i) {
                bytes[finding.MaskPos.From + i] = 'X';
            }
        }
        Napi::Object result = Napi::Object::New(info.Env());
        result.Set("secrets", SecretsToJs(info.Env(), call.Findings));
        result.Set("masked", StringToJs(info.Env(), call.Text));
        return result;
    }

    napi_value InitModule(napi_env env, napi_value exports) {
        return Napi::RegisterModule(env, exports, [](Napi::Env env, Napi::Object exports) {
            exports.Set("mask", Napi::Function::New(env, JsMask));
            exports.Set("search", Napi::Function::New(env, JsSearch));
            return exports;
        });
    }

    napi_module Module = {
        NAPI_MODULE_VERSION,
        0,
        "security/wardel/veskler/js/native/lib/module-init",
        InitModule,
        "veskler",
        nullptr,
        {nullptr, nullptr, nullptr, nullptr},
    };

    // The module has no exported symbols: it registers itself when the host loads it.
    [[gnu::constructor]] void RegisterModule() {
        napi_module_register(&Module);
    }
}  // namespace
