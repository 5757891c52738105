// The Node.js binding: registers the module "veskler" and its two functions.
//
//   const veskler = require("veskler");
//   veskler.search(text);  // {secrets: [{type, typeName, secret, secretPos, maskPos}, ...]}
//   veskler.mask(text);    // {secrets: [...], masked: text with every mask span as "X"}
//
// Positions are byte offsets and lengths in the UTF-8 form of the text.

#include <napi.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "internal/searchers/secret_types.h"
#include "internal/searchers_store/searchers_store.h"
#include "internal/validation/validator.h"
#include "js/native/lib/text_buffer.h"
#include "js/native/lib/type_mismatch.h"
#include "library/cpp/openssl/init.h"
#include "util/string/cast.h"

namespace {
    void Check(napi_env env, napi_status status) {
        if (status != napi_ok) {
            throw Napi::Error::New(env);
        }
    }

    // The UTF-8 form of the argument, in a TTextBuffer.
    class TText {
    public:
        TStringBuf Bytes() const noexcept {
            return {Buffer_.Data(), Length_};
        }

        char* Data() noexcept {
            return Buffer_.Data();
        }

        // True when every character is ASCII: byte offsets are then also
        // indices into the JavaScript string.
        bool Ascii() const noexcept {
            return Length_ == Units_;
        }

        TTextBuffer& Buffer() noexcept {
            return Buffer_;
        }

        void FromJs(napi_env env, napi_value value);

        // Puts the UTF-16 form of `value`, the string FromJs took, in place
        // of the UTF-8 form, whose room mostly holds it; Bytes() is empty
        // afterwards.
        std::span<char16_t> ToUtf16(napi_env env, napi_value value);

    private:
        TTextBuffer Buffer_;
        size_t Length_ = 0;
        size_t Units_ = 0;
    };

    void TText::FromJs(napi_env env, napi_value value) {
        // The count of UTF-16 units comes without a conversion, and no unit
        // takes more than 3 bytes. A text that surely fits is converted in one
        // pass; a large one gets room for the most it can take (untouched
        // room costs nothing) with room for one byte per unit made resident.
        Check(env, napi_get_value_string_utf16(env, value, nullptr, 0, &Units_));
        const size_t most = 3 * Units_ + 1;
        if (most <= Buffer_.Capacity() || Units_ >= TTextBuffer::KeptCapacity) {
            Buffer_.Reserve(most, Units_ + 1);
            Check(env, napi_get_value_string_utf8(env, value, Buffer_.Data(), Buffer_.Capacity(), &Length_));
            return;
        }
        // A small text: its exact length tells whether the kept buffer holds it.
        size_t length = 0;
        if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
            throw Napi::Error::New(env, "FromJsTrait<TString> napi_get_value_string_utf8 with length failed");
        }
        Buffer_.Reserve(length + 1, length + 1);
        size_t copied = 0;
        if (napi_get_value_string_utf8(env, value, Buffer_.Data(), length + 1, &copied) != napi_ok) {
            throw Napi::Error::New(env, "FromJsTrait<TString> napi_get_value_string_utf8 with data failed");
        }
        if (copied != length) {
            throw Napi::Error::New(env, "Amount of bytes copied does not match with buffer size");
        }
        Length_ = length;
    }

    std::span<char16_t> TText::ToUtf16(napi_env env, napi_value value) {
        Length_ = 0;
        Buffer_.Reserve(2 * (Units_ + 1), 2 * (Units_ + 1));
        auto* units = reinterpret_cast<char16_t*>(Buffer_.Data());
        size_t copied = 0;
        Check(env, napi_get_value_string_utf16(env, value, units, Units_ + 1, &copied));
        return {units, copied};
    }

    // Where ParseArguments puts the one string argument.
    struct TArgumentDescriptor {
        TText* Target;
        TStringBuf Name;
    };

    TString FormatSignature(const TArgumentDescriptor& argument) {
        return TString("(") + argument.Name + " : string)";
    }

    // A Buffer is one too.
    bool IsUint8Array(napi_env env, napi_value value) {
        bool typed = false;
        if (napi_is_typedarray(env, value, &typed) != napi_ok || !typed) {
            return false;
        }
        napi_typedarray_type type = napi_int8_array;
        return napi_get_typedarray_info(env, value, &type, nullptr, nullptr, nullptr, nullptr) == napi_ok &&
               type == napi_uint8_array;
    }

    void ParseArguments(const Napi::CallbackInfo& info, const TArgumentDescriptor& argument) {
        Napi::Env env = info.Env();
        if (info.Length() != 1) {
            const TString message = "Invalid arguments count, should be: " + FormatSignature(argument);
            throw Napi::Error::New(env, std::string(message.data(), message.size()));
        }
        napi_valuetype type = napi_undefined;
        Check(env, napi_typeof(env, info[0], &type));
        const TVector<TString> path = {TString("argument 0, ") + argument.Name};
        if (type != napi_string && IsUint8Array(env, info[0])) {
            // Bytes read from a file or a socket: the text is theirs decoded.
            NNodejs::ThrowParseTypeMismatch(env, napi_string,
                                            "Buffer or Uint8Array: decode it first, with buffer.toString('utf8') "
                                            "or new TextDecoder().decode(bytes)",
                                            path);
        }
        if (type != napi_string) {
            NNodejs::ThrowParseTypeMismatch(env, napi_string, type, path);
        }
        argument.Target->FromJs(env, info[0]);
    }

    // U+FFFD in UTF-8: what a lone surrogate becomes in the UTF-8 form.
    constexpr TStringBuf ReplacementCharacter = "\xEF\xBF\xBD";

    // The most bytes a string can be made from: V8's longest string on 64-bit
    // machines. Node-API refuses more bytes even where they decode to fewer
    // characters. The tests build a module with a small value.
#ifdef VESKLER_LONGEST_STRING
    constexpr size_t LongestString = VESKLER_LONGEST_STRING;
#else
    constexpr size_t LongestString = 536870888;
#endif

    std::string Decimal(ui64 value) {
        char digits[20];
        return std::string(digits, FormatUnsignedDecimal(value, digits));
    }

    bool IsAscii(TStringBuf bytes) noexcept {
        unsigned char any = 0;
        for (char ch : bytes) {
            any |= static_cast<unsigned char>(ch);
        }
        return any < 0x80;
    }

    // ASCII text needs no decoding, which makes it the cheaper kind to create.
    napi_value StringToJs(napi_env env, TStringBuf bytes, bool ascii) {
        napi_value value = nullptr;
        Check(env, ascii ? napi_create_string_latin1(env, bytes.data(), bytes.size(), &value)
                         : napi_create_string_utf8(env, bytes.data(), bytes.size(), &value));
        return value;
    }

    // node_api_create_external_string_latin1 where the host has it (Node
    // 18.18, 20.4 and later); looked up at run time, as the module loads into
    // hosts without it too.
    using TCreateExternalLatin1 = napi_status (*)(napi_env, char*, size_t, napi_finalize, void*, napi_value*, bool*);

    TCreateExternalLatin1 CreateExternalLatin1() noexcept {
        static const TCreateExternalLatin1 create =
            reinterpret_cast<TCreateExternalLatin1>(dlsym(RTLD_DEFAULT, "node_api_create_external_string_latin1"));
        return create;
    }

    // Tells the collector of `change` more bytes (fewer when negative) held
    // outside V8's heap on behalf of JavaScript values.
    void AdjustExternalMemory(napi_env env, int64_t change) noexcept {
        if (change != 0) {
            int64_t total = 0;
            napi_adjust_external_memory(env, change, &total);
        }
    }

    // V8 counts no bytes of an external string towards its heap: without
    // being told of them, it would not collect such strings for a long time.
    void UnmapText(napi_env env, void* data, void* size) {
        TTextBuffer::Unmap(data, reinterpret_cast<size_t>(size));
        AdjustExternalMemory(env, -static_cast<int64_t>(reinterpret_cast<size_t>(size)));
    }

    // Memory outside V8's heap that the collector is told of while it is
    // held, as the masked string's storage is. A large text's findings are
    // made while its mapping is counted: the collector then runs a full
    // collection during the call instead of growing the young generation for
    // them, growth that the thread would keep between calls.
    class TExternalMemory {
    public:
        TExternalMemory(napi_env env, size_t bytes) noexcept
            : Env_(env), Bytes_(static_cast<int64_t>(bytes)) {
            AdjustExternalMemory(Env_, Bytes_);
        }

        ~TExternalMemory() {
            AdjustExternalMemory(Env_, -Bytes_);
        }

        TExternalMemory(const TExternalMemory&) = delete;
        TExternalMemory& operator=(const TExternalMemory&) = delete;

    private:
        napi_env Env_;
        int64_t Bytes_;
    };

    // The masked text. A large ASCII text, which lies in a mapping of its
    // own, becomes the string's storage, handed to V8 instead of copied: a
    // copy would cost V8 fresh pages for all of it once more.
    napi_value MaskedToJs(napi_env env, TText& text) {
        const TStringBuf bytes = text.Bytes();
        const TCreateExternalLatin1 create = CreateExternalLatin1();
        if (text.Ascii() && text.Buffer().Mapped() && create) {
            TTextBuffer& buffer = text.Buffer();
            // The collector is told of what the string holds, not of the
            // room reserved for a longer UTF-8 form.
            buffer.Shrink(bytes.size() + 1);
            const int64_t size = static_cast<int64_t>(buffer.MappedSize());
            AdjustExternalMemory(env, size);
            napi_value value = nullptr;
            bool copied = false;
            // On success the string owns the mapping, also when the host
            // copied the bytes (then it has run UnmapText already).
            if (create(env, buffer.Data(), bytes.size(), UnmapText, reinterpret_cast<void*>(buffer.MappedSize()),
                       &value, &copied) == napi_ok) {
                buffer.Release();
                return value;
            }
            AdjustExternalMemory(env, -size);
        }
        return StringToJs(env, bytes, text.Ascii());
    }

    // Writes U+FFFD over each surrogate that is not half of a pair, as the
    // UTF-8 form has it; false when there is none.
    bool ReplaceLoneSurrogates(std::span<char16_t> units) noexcept {
        const auto high = [](char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
        const auto low = [](char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
        bool replaced = false;
        for (size_t i = 0; i < units.size(); ++i) {
            if (high(units[i]) && i + 1 < units.size() && low(units[i + 1])) {
                ++i;
            } else if (high(units[i]) || low(units[i])) {
                units[i] = 0xFFFD;
                replaced = true;
            }
        }
        return replaced;
    }

    // The masked text when nothing was found: the argument itself, unless it
    // holds lone surrogates. Those have no UTF-8 form and are U+FFFD in every
    // masked text, so they are here too; the string is made from the UTF-16
    // form, which Node takes whatever the size of the UTF-8 form. A text
    // whose UTF-8 form holds no U+FFFD holds no lone surrogate.
    napi_value UnmaskedToJs(napi_env env, napi_value argument, TText& text) {
        if (text.Ascii() || text.Bytes().find(ReplacementCharacter) == TStringBuf::npos) {
            return argument;
        }
        const std::span<char16_t> utf16 = text.ToUtf16(env, argument);
        if (!ReplaceLoneSurrogates(utf16)) {
            return argument;
        }
        napi_value value = nullptr;
        Check(env, napi_create_string_utf16(env, utf16.data(), utf16.size(), &value));
        return value;
    }

    napi_value NumberToJs(napi_env env, ui64 value) {
        napi_value number = nullptr;
        if (napi_create_double(env, static_cast<double>(value), &number) != napi_ok) {
            throw Napi::Error::New(env, "ToJsTrait<ui64> napi_create_double failed");
        }
        return number;
    }

    enum EKey { Type, TypeName, Secret, SecretPos, MaskPos, From, Len, Secrets, Masked, KeyCount };

    // node_api_create_property_key_latin1 where the host has it (Node 20.18,
    // 22.9 and later), looked up at run time like the external strings.
    using TCreatePropertyKey = napi_status (*)(napi_env, const char*, size_t, napi_value*);

    TCreatePropertyKey CreatePropertyKey() noexcept {
        static const TCreatePropertyKey create =
            reinterpret_cast<TCreatePropertyKey>(dlsym(RTLD_DEFAULT, "node_api_create_property_key_latin1"));
        return create;
    }

    // An internalized string where the host can make one: V8 finds a property
    // by such a key straight away, and enters any other string into its table
    // of internalized strings first, at each use. (Node-API keeps no
    // reference to a string before version 10, so keys are made per call.)
    napi_value PropertyKeyToJs(napi_env env, TStringBuf text) {
        if (const TCreatePropertyKey create = CreatePropertyKey()) {
            napi_value key = nullptr;
            Check(env, create(env, text.data(), text.size(), &key));
            return key;
        }
        return StringToJs(env, text, true);
    }

    // Builds the result of one call with Node-API value creation alone, and
    // defines its properties instead of assigning them: no JavaScript runs, so
    // neither a built-in that the host replaced nor a setter that it put on a
    // prototype can change a result or see a secret.
    class TResultBuilder {
    public:
        explicit TResultBuilder(napi_env env)
            : Env_(env) {
        }

        TResultBuilder(const TResultBuilder&) = delete;
        TResultBuilder& operator=(const TResultBuilder&) = delete;

        // {secrets}
        napi_value Search(const TVector<NSearchers::TSecretMatch>& findings) {
            return Object({{Secrets, SecretsToJs(findings)}});
        }

        // {secrets, masked}
        napi_value Mask(const TVector<NSearchers::TSecretMatch>& findings, napi_value masked) {
            napi_value secrets = SecretsToJs(findings);
            return Object({{Secrets, secrets}, {Masked, masked}});
        }

    private:
        static constexpr std::array<TStringBuf, KeyCount> KeyNames = {
            "type", "typeName", "secret", "secretPos", "maskPos", "from", "len", "secrets", "masked"};

        static constexpr TStringBuf UnknownTypeName = "UnknownToVesklerBindings";

        struct TProperty {
            EKey Key;
            napi_value Value;
        };

        // Each key and type name is made once per call, when first needed, in
        // the call's own handle scope.
        napi_value Key(EKey key) {
            if (!Keys_[key]) {
                Keys_[key] = PropertyKeyToJs(Env_, KeyNames[key]);
            }
            return Keys_[key];
        }

        napi_value Object(std::initializer_list<TProperty> properties) {
            std::array<napi_property_descriptor, 5> descriptors{};
            size_t count = 0;
            for (const TProperty& property : properties) {
                napi_property_descriptor& descriptor = descriptors[count++];
                descriptor.name = Key(property.Key);
                descriptor.value = property.Value;
                descriptor.attributes = napi_default_jsproperty;
            }
            napi_value object = nullptr;
            Check(Env_, napi_create_object(Env_, &object));
            Check(Env_, napi_define_properties(Env_, object, count, descriptors.data()));
            return object;
        }

        napi_value SpanToJs(const NSearchers::TSpan& span) {
            napi_value from = NumberToJs(Env_, span.From);
            return Object({{From, from}, {Len, NumberToJs(Env_, span.Len)}});
        }

        // Every searcher reports a single bit.
        napi_value TypeNameToJs(ui32 type) {
            if (!std::has_single_bit(type)) {
                return NameToJs(type);
            }
            napi_value& name = TypeNames_[std::countr_zero(type)];
            if (!name) {
                name = NameToJs(type);
            }
            return name;
        }

        napi_value NameToJs(ui32 type) {
            const TString* name = FindSecretTypeName(type);
            return PropertyKeyToJs(Env_, name ? TStringBuf(*name) : UnknownTypeName);
        }

        napi_value FindingToJs(const NSearchers::TSecretMatch& finding) {
            napi_value type = nullptr;
            if (napi_create_uint32(Env_, finding.Type, &type) != napi_ok) {
                throw Napi::Error::New(Env_, "ToJsTrait<ui32> napi_create_uint32 failed");
            }
            napi_value typeName = TypeNameToJs(finding.Type);
            napi_value secret = StringToJs(Env_, finding.Secret, IsAscii(finding.Secret));
            napi_value secretPos = SpanToJs(finding.SecretPos);
            napi_value maskPos = SpanToJs(finding.MaskPos);
            return Object({{Type, type}, {TypeName, typeName}, {Secret, secret}, {SecretPos, secretPos},
                           {MaskPos, maskPos}});
        }

        // The elements are defined by index like the properties: assigning
        // them would run a setter that the host put on Array.prototype. They
        // are made in batches, each in a handle scope of its own: handles
        // left open are roots that every young-generation collection during
        // the call would visit again. The keys and type names that the
        // findings share are made first, in the call's own scope.
        napi_value SecretsToJs(const TVector<NSearchers::TSecretMatch>& findings) {
            napi_value array = nullptr;
            Check(Env_, napi_create_array_with_length(Env_, findings.size(), &array));
            if (findings.empty()) {
                return array;
            }
            for (EKey key : {Type, TypeName, Secret, SecretPos, MaskPos, From, Len}) {
                Key(key);
            }
            for (const NSearchers::TSecretMatch& finding : findings) {
                TypeNameToJs(finding.Type);
            }
            // An index given as a plain string is taken as an element index
            // as it is; one given as utf8name would be entered into V8's
            // table of internalized strings first.
            std::array<napi_property_descriptor, Batch> elements{};
            for (size_t first = 0; first < findings.size(); first += Batch) {
                const size_t count = std::min(Batch, findings.size() - first);
                THandleScope scope(Env_);
                for (size_t i = 0; i < count; ++i) {
                    char index[20];
                    elements[i].name = StringToJs(Env_, {index, FormatUnsignedDecimal(first + i, index)}, true);
                    elements[i].value = FindingToJs(findings[first + i]);
                    elements[i].attributes = napi_default_jsproperty;
                }
                Check(Env_, napi_define_properties(Env_, array, count, elements.data()));
            }
            return array;
        }

        static constexpr size_t Batch = 32;

        class THandleScope {
        public:
            explicit THandleScope(napi_env env)
                : Env_(env) {
                Check(env, napi_open_handle_scope(env, &Scope_));
            }

            ~THandleScope() {
                napi_close_handle_scope(Env_, Scope_);
            }

            THandleScope(const THandleScope&) = delete;
            THandleScope& operator=(const THandleScope&) = delete;

        private:
            napi_env Env_;
            napi_handle_scope Scope_ = nullptr;
        };

        napi_env Env_;
        std::array<napi_value, KeyCount> Keys_{};
        std::array<napi_value, 32> TypeNames_{};
    };

    // True once the thread's worker, or the process, is asked to stop. V8
    // acts on that request only where JavaScript looks for interrupts: at a
    // function's entry, and in a loop only every few thousand rounds. A loop
    // of bare calls (`for (;;) veskler.mask(text)`) would go round that often,
    // each round a whole search, before its thread ended; a call that starts
    // no work lets it go round in microseconds. Node-API refuses whatever
    // could run JavaScript from the request on, with napi_pending_exception
    // while no exception is pending.
    bool StopRequested(napi_env env) {
        napi_value undefined = nullptr;
        bool equal = false;
        if (napi_get_undefined(env, &undefined) != napi_ok ||
            napi_strict_equals(env, undefined, undefined, &equal) != napi_pending_exception) {
            return false;
        }
        bool pending = false;
        return napi_is_exception_pending(env, &pending) == napi_ok && !pending;
    }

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

    // A call made after a stop was asked for returns at once, as one under
    // way returns at its next Node-API call: quietly, with no value.
    Napi::Value JsSearch(const Napi::CallbackInfo& info) {
        if (StopRequested(info.Env())) {
            return {};
        }
        TCall call(info);
        // In mask the masked string's own count does this.
        const TExternalMemory held(info.Env(), call.Text.Buffer().Mapped() ? call.Text.Bytes().size() : 0);
        return Napi::Value(info.Env(), TResultBuilder(info.Env()).Search(call.Findings));
    }

    Napi::Value JsMask(const Napi::CallbackInfo& info) {
        if (StopRequested(info.Env())) {
            return {};
        }
        TCall call(info);
        const napi_env env = info.Env();
        if (call.Findings.empty()) {
            return Napi::Value(env, TResultBuilder(env).Mask(call.Findings, UnmaskedToJs(env, info[0], call.Text)));
        }
        const TStringBuf bytes = call.Text.Bytes();
        if (bytes.size() > LongestString) {
            throw Napi::Error::New(env, "The text is too large for a masked copy: its UTF-8 form is " +
                                            Decimal(bytes.size()) + " bytes, and Node makes a string of at most " +
                                            Decimal(LongestString) + " bytes");
        }
        // Every mask span lies inside the text; overlapping spans are simply
        // written again.
        char* masked = call.Text.Data();
        for (const NSearchers::TSecretMatch& finding : call.Findings) {
            memset(masked + finding.MaskPos.From, 'X', finding.MaskPos.Len);
        }
        return Napi::Value(env, TResultBuilder(env).Mask(call.Findings, MaskedToJs(env, call.Text)));
    }

    napi_value InitModule(napi_env env, napi_value exports) {
        // OpenSSL here is Node's own, which Node cleans up.
        LeaveOpenSslCleanupToHost();
        return Napi::RegisterModule(env, exports, [](Napi::Env env, Napi::Object exports) {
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
