// The JSON reader on any bytes: it agrees with rapidjson's DOM (read with the
// same settings) on whether the text is JSON and on the value, refuses only
// what nests deeper than its limit, and never reads out of bounds. Every
// string it reads, written back by the JSON writer, reads the same again,
// except strings with a surrogate code point: rapidjson decodes a lone
// "\udc00" into one, the writer passes it on, and no reader takes it back.

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "library/cpp/json/json_reader.h"
#include "library/cpp/json/json_writer.h"
#include "library/cpp/json/testing/json_compare.h"
#include "util/stream/str.h"

namespace {
    [[noreturn]] void Fail(const char* what, const std::string& detail = {}) {
        std::fprintf(stderr, "%s %s\n", what, detail.c_str());
        std::abort();
    }

    // The deepest nesting of the DOM, found without recursion.
    size_t Depth(const rapidjson::Value& root) {
        size_t deepest = 0;
        std::vector<std::pair<const rapidjson::Value*, size_t>> pending{{&root, 0}};
        while (!pending.empty()) {
            const auto [value, depth] = pending.back();
            pending.pop_back();
            if (value->IsArray()) {
                deepest = std::max(deepest, depth + 1);
                for (const auto& element : value->GetArray()) {
                    pending.emplace_back(&element, depth + 1);
                }
            } else if (value->IsObject()) {
                deepest = std::max(deepest, depth + 1);
                for (const auto& member : value->GetObject()) {
                    pending.emplace_back(&member.value, depth + 1);
                }
            }
        }
        return deepest;
    }

    // Whether the bytes hold the UTF-8 form of a surrogate code point.
    bool HasSurrogate(const TString& text) {
        for (size_t i = 0; i + 1 < text.size(); ++i) {
            if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
                return true;
            }
        }
        return false;
    }

    // Every string of the value, keys included, but those with a surrogate.
    std::vector<TString> Strings(const NJson::TJsonValue& root) {
        std::vector<TString> strings;
        std::vector<const NJson::TJsonValue*> pending{&root};
        while (!pending.empty()) {
            const NJson::TJsonValue* value = pending.back();
            pending.pop_back();
            switch (value->GetType()) {
                case NJson::JSON_STRING:
                    if (!HasSurrogate(value->GetString())) {
                        strings.push_back(value->GetString());
                    }
                    break;
                case NJson::JSON_ARRAY:
                    for (const NJson::TJsonValue& element : value->GetArray()) {
                        pending.push_back(&element);
                    }
                    break;
                case NJson::JSON_MAP:
                    for (const auto& [key, element] :
                         *NJson::NTesting::Payload<const NJson::TJsonValue::TMapType*>(*value)) {
                        if (!HasSurrogate(key)) {
                            strings.push_back(key);
                        }
                        pending.push_back(&element);
                    }
                    break;
                default:
                    break;
            }
        }
        return strings;
    }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    NJson::TJsonValue value;
    const bool ok = NJson::ParseJson(text, size, &value);

    rapidjson::Document dom;
    rapidjson::MemoryStream input(text, size);
    constexpr unsigned Flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
    const bool oracleOk = !dom.ParseStream<Flags>(input).HasParseError();
    if (ok != oracleOk) {
        if (ok || Depth(dom) <= NJson::MaxJsonDepth) {
            Fail("reader and rapidjson disagree on whether this is JSON");
        }
        return 0;
    }
    if (!ok) {
        return 0;
    }
    const std::string difference = NJson::NTesting::Difference(value, dom);
    if (!difference.empty()) {
        Fail("reader and rapidjson read different values:", difference);
    }

    const std::vector<TString> strings = Strings(value);
    TString written;
    {
        TStringOutput out(written);
        NJson::TJsonTextWriter json(&out, true);
        json.BeginArray();
        for (const TString& string : strings) {
            json.WriteString(string);
        }
        json.EndArray();
    }
    NJson::TJsonValue back;
    if (!NJson::ParseJson(written.data(), written.size(), &back) || back.GetArray().size() != strings.size()) {
        Fail("written strings do not read back");
    }
    for (size_t i = 0; i < strings.size(); ++i) {
        if (back.GetArray()[i].GetString() != strings[i]) {
            Fail("a written string reads back changed");
        }
    }
    return 0;
}
