// The Node.js binding: registers the module "veskler" and its two functions.
//
//   const veskler = require("veskler");
//   veskler.search(text);  // {secrets: [{type, typeName, secret, secretPos, maskPos}, ...]}
//   veskler.mask(text);    // {secrets: [...], masked: text with every mask span as "X"}
//
// Positions are byte offsets and lengths in the UTF-8 form of the text.

#include <napi.h>

#include <array>
#include <memory>
#include <utility>

#include "internal/searchers/secret_types.h"
#include "internal/searchers_store/searchers_store.h"
#include "internal/validation/validator.h"
#include "js/native/lib/type_mismatch.h"
#include "util/string/cast.h"

namespace {
    void Check(napi_env env, napi_status status) {
        if (status != napi_ok) {
            throw Napi::Error::New(env);
        }
    }

    // The UTF-8 form of the argument. The bytes live in a buffer that the
    // thread keeps between calls (up to KeptCapacity): a fresh buffer for every
    // large text costs an mmap, its page faults and an munmap, and those take the
    // process's memory map lock, which serializes worker threads calling at once.
    class TText {
    public:
        TText()
            : Buffer_(std::move(Spare)), Capacity_(std::exchange(SpareCapacity, 0)) {
            if (!Buffer_) {
                Reserve(MinCapacity);
            }
        }

        ~TText() {
            if (Capacity_ <= KeptCapacity) {
                Spare = std::move(Buffer_);
                SpareCapacity = Capacity_;
            }
        }

        TText(const TText&) = delete;
        TText& operator=(const TText&) = delete;

        TStringBuf Bytes() const noexcept {
            return {Buffer_.get(), Length_};
        }

        char* Data() noexcept {
            return Buffer_.get();
        }

        // True when every character is ASCII: byte offsets are then also
        // indices into the JavaScript string.
        bool Ascii() const noexcept {
            return Length_ == Units_;
        }

        void FromJs(napi_env env, napi_value value);

    private:
        static constexpr size_t MinCapacity = 4096;
        static constexpr size_t KeptCapacity = 32 << 20;

        void Reserve(size_t capacity) {
            Buffer_.reset();
            Capacity_ = 0;
            Buffer_.reset(new char[capacity]);
            Capacity_ = capacity;
        }

        // A call that starts while another one on the thread holds the buffer
        // gets a buffer of its own.
        static thread_local std::unique_ptr<char[]> Spare;
        static thread_local size_t SpareCapacity;

        std::unique_ptr<char[]> Buffer_;
        size_t Capacity_ = 0;
        size_t Length_ = 0;
        size_t Units_ = 0;
    };

    thread_local std::unique_ptr<char[]> TText::Spare;
    thread_local size_t TText::SpareCapacity = 0;

    void TText::FromJs(napi_env env, napi_value value) {
        // The count of UTF-16 units comes without a conversion; no unit takes
        // more than 3 bytes, so a text that surely fits is converted in one pass.
        Check(env, napi_get_value_string_utf16(env, value, nullptr, 0, &Units_));
        if (Units_ < Capacity_ / 3) {
            Check(env, napi_get_value_string_utf8(env, value, Buffer_.get(), Capacity_, &Length_));
            return;
        }
        size_t length = 0;
        if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
            throw Napi::Error::New(env, "FromJsTrait<TString> napi_get_value_string_utf8 with length failed");
        }
        if (length >= Capacity_) {
            Reserve(length + 1);
        }
        size_t copied = 0;
        if (napi_get_value_string_utf8(env, value, Buffer_.get(), length + 1, &copied) != napi_ok) {
            throw Napi::Error::New(env, "FromJsTrait<TString> napi_get_value_string_utf8 with data failed");
        }
        if (copied != length) {
            throw Napi::Error::New(env, "Amount of bytes copied does not match with buffer size");
        }
        Length_ = length;
    }

    // Where ParseArguments puts the one string argument.
    struct TArgumentDescriptor {
        TText* Target;
        TStringBuf Name;
    };

    TString FormatSignature(const TArgumentDescriptor& argument) {
        return TString("(") + argument.Name + " : string)";
    }

    void ParseArguments(const Napi::CallbackInfo& info, const TArgumentDescriptor& argument) {
        Napi::Env env = info.Env();
        if (info.Length() != 1) {
            const TString message = "Invalid arguments count, should be: " + FormatSignature(argument);
            throw Napi::Error::New(env, std::string(message.data(), message.size()));
        }
        napi_valuetype type = napi_undefined;
        Check(env, napi_typeof(env, info[0], &type));
        if (type != napi_string) {
            NNodejs::ThrowParseTypeMismatch(env, napi_string, type, {TString("argument 0, ") + argument.Name});
        }
        argument.Target->FromJs(env, info[0]);
    }

    // U+FFFD in UTF-8: what a lone surrogate becomes in the UTF-8 form.
    constexpr TStringBuf ReplacementCharacter = "\xEF\xBF\xBD";

    bool IsAscii(TStringBuf bytes) noexcept {
        unsigned char any = 0;
        for (char ch : bytes) {
            any |= static_cast<unsigned char>(ch);
        }
        return any < 0x80;
    }

    // ASCII text needs no decoding, which makes it the cheaper kind to create.
    napi_value StringToJs(napi_env env, TStringBuf bytes) {
        napi_value value = nullptr;
        Check(env, IsAscii(bytes) ? napi_create_string_latin1(env, bytes.data(), bytes.size(), &value)
                                  : napi_create_string_utf8(env, bytes.data(), bytes.size(), &value));
        return value;
    }

    napi_value NumberToJs(napi_env env, ui64 value) {
        napi_value number = nullptr;
        if (napi_create_double(env, static_cast<double>(value), &number) != napi_ok) {
            throw Napi::Error::New(env, "ToJsTrait<ui64> napi_create_double failed");
        }
        return number;
    }

    // The result objects are built by small JavaScript functions, made once
    // per environment: an object literal gets all its properties, in order,
    // at once, and the type names are looked up on the JavaScript side. A
    // result with a few findings is made in one call into JavaScript, the
    // findings passed as six values each; with more, the array of findings is
    // made first, one call per finding.
    class TJsBuilders {
    public:
        explicit TJsBuilders(napi_env env) {
            TString names = "{";
            for (const auto& [type, name] : SecretTypeNames()) {
                char digits[20];
                names += "\"" + TString(digits, FormatUnsignedDecimal(type, digits)) + "\": \"" + name + "\", ";
            }
            names += "}";
            const TString source = "(() => { const names = " + names + "; " + TString(Builders) + " })()";
            napi_value script = nullptr;
            napi_value functions = nullptr;
            Check(env, napi_create_string_utf8(env, source.data(), source.size(), &script));
            Check(env, napi_run_script(env, script, &functions));
            for (uint32_t i = 0; i < Functions_.size(); ++i) {
                napi_value function = nullptr;
                Check(env, napi_get_element(env, functions, i, &function));
                Check(env, napi_create_reference(env, function, 1, &Functions_[i]));
            }
        }

        TJsBuilders(const TJsBuilders&) = delete;
        TJsBuilders& operator=(const TJsBuilders&) = delete;

        // {secrets}
        napi_value SearchResult(napi_env env, const TVector<NSearchers::TSecretMatch>& findings) const {
            return Result(env, SearchBuilder, nullptr, findings);
        }

        // {secrets, masked}
        napi_value MaskResult(napi_env env, const TVector<NSearchers::TSecretMatch>& findings,
                              napi_value masked) const {
            return Result(env, MaskBuilder, masked, findings);
        }

        // {secrets, masked}, the masked text made of slices of `text` and runs
        // of "X": V8 keeps both without copying the text. Only for an ASCII
        // text, whose byte offsets are its string indices.
        napi_value MaskResultBySlices(napi_env env, const TVector<NSearchers::TSecretMatch>& findings,
                                      napi_value text) const {
            return Result(env, SlicingMaskBuilder, text, findings);
        }

        static const TJsBuilders& Of(napi_env env) {
            void* data = nullptr;
            Check(env, napi_get_instance_data(env, &data));
            return *static_cast<const TJsBuilders*>(data);
        }

    private:
        enum EBuilder { FindingBuilder, SearchBuilder, MaskBuilder, SlicingMaskBuilder, BuilderCount };

        // The most findings passed as arguments of one call.
        static constexpr size_t FlatFindings = 16;
        static constexpr size_t FindingValues = 6;

        // In the order of EBuilder. `list` takes the array of findings when
        // it was made already, else makes it from the six values of each.
        // The slicing mask takes the spans in text order and masks
        // overlapping ones once.
        static constexpr TStringBuf Builders =
            "const finding = (type, secret, from, len, maskFrom, maskLen) => ({type, "
            "  typeName: names[type] ?? \"UnknownToVesklerBindings\", secret, "
            "  secretPos: {from, len}, maskPos: {from: maskFrom, len: maskLen}}); "
            "const list = (secrets, f) => { "
            "  if (secrets !== undefined) return secrets; "
            "  secrets = []; "
            "  for (let i = 0; i < f.length; i += 6) "
            "    secrets.push(finding(f[i], f[i + 1], f[i + 2], f[i + 3], f[i + 4], f[i + 5])); "
            "  return secrets; "
            "}; "
            "const maskBySlices = (secrets, text) => { "
            "  const spans = secrets.map((s) => s.maskPos).sort((a, b) => a.from - b.from); "
            "  let masked = ''; let at = 0; "
            "  for (const {from, len} of spans) { "
            "    const end = from + len; "
            "    if (end <= at) continue; "
            "    const start = Math.max(from, at); "
            "    masked += text.slice(at, start) + 'X'.repeat(end - start); "
            "    at = end; "
            "  } "
            "  return masked + text.slice(at); "
            "}; "
            "return [finding, "
            "  (secrets, ...f) => ({secrets: list(secrets, f)}), "
            "  (secrets, masked, ...f) => ({secrets: list(secrets, f), masked}), "
            "  (secrets, text, ...f) => { "
            "    secrets = list(secrets, f); "
            "    return {secrets, masked: maskBySlices(secrets, text)}; "
            "  }];";

        // The arguments of the finding builder.
        static void FindingToJs(napi_env env, const NSearchers::TSecretMatch& finding, napi_value* values) {
            if (napi_create_uint32(env, finding.Type, &values[0]) != napi_ok) {
                throw Napi::Error::New(env, "ToJsTrait<ui32> napi_create_uint32 failed");
            }
            values[1] = StringToJs(env, finding.Secret);
            values[2] = NumberToJs(env, finding.SecretPos.From);
            values[3] = NumberToJs(env, finding.SecretPos.Len);
            values[4] = NumberToJs(env, finding.MaskPos.From);
            values[5] = NumberToJs(env, finding.MaskPos.Len);
        }

        // The result builder's arguments: the array of findings or undefined,
        // `masked` unless it is null, then the values of each finding when
        // they are few.
        napi_value Result(napi_env env, EBuilder builder, napi_value masked,
                          const TVector<NSearchers::TSecretMatch>& findings) const {
            std::array<napi_value, 2 + FlatFindings * FindingValues> args;
            size_t count = 1;
            const bool flat = findings.size() <= FlatFindings;
            if (flat) {
                Check(env, napi_get_undefined(env, &args[0]));
            } else {
                args[0] = SecretsToJs(env, findings);
            }
            if (masked) {
                args[count++] = masked;
            }
            if (flat) {
                for (const NSearchers::TSecretMatch& finding : findings) {
                    FindingToJs(env, finding, &args[count]);
                    count += FindingValues;
                }
            }
            return Call(env, builder, count, args.data());
        }

        napi_value SecretsToJs(napi_env env, const TVector<NSearchers::TSecretMatch>& findings) const {
            napi_value array = nullptr;
            Check(env, napi_create_array_with_length(env, findings.size(), &array));
            for (size_t i = 0; i < findings.size(); ++i) {
                napi_value values[FindingValues];
                FindingToJs(env, findings[i], values);
                Check(env, napi_set_element(env, array, static_cast<uint32_t>(i),
                                            Call(env, FindingBuilder, FindingValues, values)));
            }
            return array;
        }

        napi_value Call(napi_env env, EBuilder builder, size_t count, const napi_value* args) const {
            // Arrow functions: the receiver is not looked at.
            napi_value function = nullptr;
            napi_value receiver = nullptr;
            napi_value result = nullptr;
            Check(env, napi_get_reference_value(env, Functions_[builder], &function));
            Check(env, napi_get_undefined(env, &receiver));
            Check(env, napi_call_function(env, receiver, function, count, args, &result));
            return result;
        }

        std::array<napi_ref, BuilderCount> Functions_{};
    };

    // What both functions share: a fresh validator for the call, the store
    // (built by the first call of the process, before the arguments are
    // looked at), the text and its findings.
    struct TCall {
        explicit TCall(const Napi::CallbackInfo& info)
            : Validator(NValidation::MakeDefaultValidator()), Store(SearchersStoreInstance()) {
            ParseArguments(info, {&Text, "data"});
            Findings = Store->Search(Text.Bytes());
        }

        THolder<NValidation::IValidator> Validator;
        const TSearchersStore* Store;
        TText Text;
        TVector<NSearchers::TSecretMatch> Findings;
    };

    Napi::Value JsSearch(const Napi::CallbackInfo& info) {
        TCall call(info);
        const napi_env env = info.Env();
        const TJsBuilders& builders = TJsBuilders::Of(env);
        return Napi::Value(env, builders.SearchResult(env, call.Findings));
    }

    Napi::Value JsMask(const Napi::CallbackInfo& info) {
        TCall call(info);
        const napi_env env = info.Env();
        const TJsBuilders& builders = TJsBuilders::Of(env);
        // Without findings the masked text is the argument itself, unless the
        // argument held lone surrogates: its UTF-8 form has U+FFFD for them,
        // and the masked text is then made from those bytes, as it is when
        // something was masked, so one text always gives one answer. An ASCII
        // text holds none.
        if (call.Findings.empty() &&
            (call.Text.Ascii() || call.Text.Bytes().find(ReplacementCharacter) == TStringBuf::npos)) {
            return Napi::Value(env, builders.MaskResult(env, call.Findings, info[0]));
        }
        if (call.Text.Ascii()) {
            return Napi::Value(env, builders.MaskResultBySlices(env, call.Findings, info[0]));
        }
        // Every mask span lies inside the text; overlapping spans are simply
        // written again.
        char* bytes = call.Text.Data();
        for (const NSearchers::TSecretMatch& finding : call.Findings) {
            for (ui64 i = 0; i < finding.MaskPos.Len; ++i) {
                bytes[finding.MaskPos.From + i] = 'X';
            }
        }
        napi_value masked = nullptr;
        Check(env, napi_create_string_utf8(env, bytes, call.Text.Bytes().size(), &masked));
        return Napi::Value(env, builders.MaskResult(env, call.Findings, masked));
    }

    napi_value InitModule(napi_env env, napi_value exports) {
        return Napi::RegisterModule(env, exports, [](Napi::Env env, Napi::Object exports) {
            env.SetInstanceData(new TJsBuilders(env));
            exports.Set("mask", Napi::Function::New(env, JsMask));
            exports.Set("search", Napi::Function::New(env, JsSearch));
            return exports;
        });
    }

}  // namespace

// The host looks this entry point up by name on every load of the file, so a
// worker that loads the module again after an earlier worker's exit finds it
// too: the module stays resident (linked with -z nodelete), and a
// registration from a load-time constructor would not run a second time.
NAPI_MODULE_INIT() {
    return InitModule(env, exports);
}
