#pragma once

// Compares an NJson::TJsonValue with rapidjson's DOM of the same text: the
// oracle of the reader's differential test and fuzz target.
//
//   rapidjson::Document dom;
//   dom.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
//   EXPECT_EQ(NJson::NTesting::Difference(value, dom), "");

#include <rapidjson/document.h>

#include <cstring>
#include <map>
#include <string>

#include "library/cpp/json/writer/json_value.h"

namespace NJson::NTesting {
    // The payload of a value where its layout puts it, after the 32-bit type
    // code: the value has no accessors for numbers and map entries.
    template <typename T>
    T Payload(const TJsonValue& value) {
        static_assert(sizeof(T) <= 8);
        T out;
        std::memcpy(&out, reinterpret_cast<const unsigned char*>(&value) + 8, sizeof(T));
        return out;
    }

    // "" when the values agree, otherwise the path and what differs. Numbers
    // agree when rapidjson's kind maps to the value's type (a double, a signed
    // integer when it fits in 64 signed bits, else unsigned) and the bits are
    // equal; of a key given twice the last member counts.
    inline std::string Difference(const TJsonValue& ours, const rapidjson::Value& theirs, const std::string& path = "$") {
        const auto differ = [&](const std::string& what) { return path + ": " + what; };
        const EJsonValueType type = ours.GetType();
        switch (theirs.GetType()) {
            case rapidjson::kNullType:
                return type == JSON_NULL ? "" : differ("not null");
            case rapidjson::kFalseType:
            case rapidjson::kTrueType:
                if (type != JSON_BOOLEAN || ours.GetBoolean() != theirs.GetBool()) {
                    return differ("not the boolean");
                }
                return "";
            case rapidjson::kNumberType:
                if (theirs.IsDouble()) {
                    const double expected = theirs.GetDouble();
                    const double got = Payload<double>(ours);
                    return type == JSON_DOUBLE && std::memcmp(&got, &expected, sizeof(got)) == 0
                               ? ""
                               : differ("not the double");
                }
                if (theirs.IsInt64()) {
                    return type == JSON_INTEGER && Payload<i64>(ours) == theirs.GetInt64() ? ""
                                                                                           : differ("not the integer");
                }
                return type == JSON_UINTEGER && Payload<ui64>(ours) == theirs.GetUint64() ? ""
                                                                                          : differ("not the unsigned");
            case rapidjson::kStringType:
                if (type != JSON_STRING ||
                    ours.GetString() != TStringBuf(theirs.GetString(), theirs.GetStringLength())) {
                    return differ("not the string");
                }
                return "";
            case rapidjson::kArrayType: {
                if (type != JSON_ARRAY || ours.GetArray().size() != theirs.Size()) {
                    return differ("not an array of the size");
                }
                for (rapidjson::SizeType i = 0; i < theirs.Size(); ++i) {
                    const std::string inner = Difference(ours.GetArray()[i], theirs[i], path + "[" + std::to_string(i) + "]");
                    if (!inner.empty()) {
                        return inner;
                    }
                }
                return "";
            }
            case rapidjson::kObjectType: {
                if (type != JSON_MAP) {
                    return differ("not a map");
                }
                std::map<std::string, const rapidjson::Value*> members;
                for (const auto& member : theirs.GetObject()) {
                    members[std::string(member.name.GetString(), member.name.GetStringLength())] = &member.value;
                }
                if (Payload<const TJsonValue::TMapType*>(ours)->size() != members.size()) {
                    return differ("not the number of keys");
                }
                for (const auto& [key, value] : members) {
                    const TJsonValue& element = ours.Lookup(TStringBuf(key.data(), key.size()));
                    if (element.GetType() == JSON_UNDEFINED) {
                        return differ("no key " + key);
                    }
                    const std::string inner = Difference(element, *value, path + "." + key);
                    if (!inner.empty()) {
                        return inner;
                    }
                }
                return "";
            }
        }
        return differ("unknown rapidjson type");
    }
}  // namespace NJson::NTesting
