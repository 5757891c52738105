#include "library/cpp/json/json_reader.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "util/generic/vector.h"

namespace NJson {
    // Builds the value tree from rapidjson's events. The stack holds the
    // values being filled, the target at the bottom; a handler that returns
    // false ends the parse with rapidjson's termination error.
    class TJsonValueBuilder {
    public:
        // `maxDepth` 0 reads any depth.
        TJsonValueBuilder(TJsonValue* target, size_t maxDepth) : MaxDepth_(maxDepth) {
            Stack_.push_back(target);
        }

        bool Null() { return SetValue(TJsonValue(JSON_NULL)); }
        bool Bool(bool value) { return SetValue(TJsonValue(value)); }
        bool Int(int value) { return SetValue(TJsonValue(i64{value})); }
        bool Uint(unsigned value) { return SetValue(TJsonValue(i64{value})); }
        bool Int64(int64_t value) { return SetValue(TJsonValue(i64{value})); }
        bool Uint64(uint64_t value) {
            if (value < (ui64{1} << 63)) {
                return SetValue(TJsonValue(static_cast<i64>(value)));
            }
            return SetValue(TJsonValue(ui64{value}));
        }
        bool Double(double value) { return SetValue(TJsonValue(value)); }
        bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // not asked for
        bool String(const char* text, rapidjson::SizeType len, bool) {
            return SetValue(TJsonValue(TString(text, len)));
        }

        bool StartObject() { return Open(JSON_MAP); }
        bool Key(const char* text, rapidjson::SizeType len, bool) {
            TJsonValue& element = Top().GetOrInsert(TStringBuf(text, len));
            element.Clear();  // a repeated key replaces the earlier value
            Stack_.push_back(&element);
            return true;
        }
        bool EndObject(rapidjson::SizeType) { return Close(); }
        bool StartArray() { return Open(JSON_ARRAY); }
        bool EndArray(rapidjson::SizeType) { return Close(); }

    private:
        TJsonValue& Top() { return *Stack_.back(); }

        bool SetValue(TJsonValue&& value) {
            TJsonValue& top = Top();
            if (top.GetType() == JSON_ARRAY) {
                top.AppendValue(std::move(value));
            } else {
                top.MoveAssign(std::move(value));
                Stack_.pop_back();
            }
            return true;
        }

        // The new container is filled next: an array's element is pushed, a
        // key's element or the target is on top already. A map on top stays
        // as it is when an object starts.
        bool Open(EJsonValueType type) {
            if (++Depth_ > MaxDepth_ && MaxDepth_) {
                return false;
            }
            TJsonValue& top = Top();
            if (top.GetType() == JSON_ARRAY) {
                Stack_.push_back(&top.AppendValue(TJsonValue(type)));
            } else if (!(type == JSON_MAP && top.GetType() == JSON_MAP)) {
                top.MoveAssign(TJsonValue(type));
            }
            return true;
        }

        bool Close() {
            --Depth_;
            Stack_.pop_back();
            return true;
        }

        TVector<TJsonValue*> Stack_;
        const size_t MaxDepth_;
        size_t Depth_ = 0;
    };

    bool ParseJson(const char* text, size_t len, TJsonValue* out) {
        if (out->GetType() != JSON_NULL) {
            *out = TJsonValue(JSON_NULL);
        }
        TJsonValueBuilder builder(out, MaxJsonDepth);
        rapidjson::Reader reader(nullptr, 256);
        // Reading past the end gives NUL, which ends the text.
        rapidjson::MemoryStream input(text, len);
        constexpr unsigned Flags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
        return !reader.Parse<Flags>(input, builder).IsError();
    }
}  // namespace NJson
