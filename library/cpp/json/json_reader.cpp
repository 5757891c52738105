#include "library/cpp/json/json_reader.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <array>
#include <optional>

#include "util/generic/hash.h"
#include "util/generic/vector.h"

namespace NJson {
    // Builds the value tree from rapidjson's events. The stack holds the
    // values being filled, the target at the bottom; a handler that returns
    // false ends the parse with rapidjson's termination error.
    class TJsonValueBuilder {
    public:
        // `maxDepth` 0 reads any depth.
        TJsonValueBuilder(TJsonValue* target, size_t maxDepth) : MaxDepth_(maxDepth) {
            Push(target);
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
            const TStringBuf key(text, len);
            TJsonValue& element = RecordDepth_ ? Top().GetOrInsertShared(SharedKey(key)) : Top().GetOrInsert(key);
            element.Clear();  // a repeated key replaces the earlier value
            Push(&element);
            return true;
        }
        bool EndObject(rapidjson::SizeType) { return Close(); }
        bool StartArray() { return Open(JSON_ARRAY); }
        bool EndArray(rapidjson::SizeType) { return Close(); }

    private:
        // The objects of an array mostly repeat their keys: inside them the
        // last keys seen are kept, and a key met again shares their block
        // instead of making one more.
        const TString& SharedKey(TStringBuf key) {
            if (!RecentKeys_) {
                RecentKeys_.emplace();
            }
            TString& slot = (*RecentKeys_)[THash<TStringBuf>()(key) % RecentKeys_->size()];
            if (slot.View() != key) {
                slot = TString(key);
            }
            return slot;
        }

        // The stack lives in an inline array while it is short.
        TJsonValue& Top() { return *(Size_ <= Inline_.size() ? Inline_[Size_ - 1] : Overflow_.back()); }
        void Push(TJsonValue* value) {
            if (Size_ < Inline_.size()) {
                Inline_[Size_] = value;
            } else {
                Overflow_.push_back(value);
            }
            ++Size_;
        }
        void Pop() {
            if (Size_ > Inline_.size()) {
                Overflow_.pop_back();
            }
            --Size_;
        }

        bool SetValue(TJsonValue&& value) {
            TJsonValue& top = Top();
            if (top.GetType() == JSON_ARRAY) {
                top.AppendValue(std::move(value));
            } else {
                top.MoveAssign(std::move(value));
                Pop();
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
                if (type == JSON_MAP && !RecordDepth_) {
                    RecordDepth_ = Depth_;
                }
                Push(&top.AppendValue(TJsonValue(type)));
            } else if (!(type == JSON_MAP && top.GetType() == JSON_MAP)) {
                top.MoveAssign(TJsonValue(type));
            }
            return true;
        }

        bool Close() {
            if (Depth_ == RecordDepth_) {
                RecordDepth_ = 0;
            }
            --Depth_;
            Pop();
            return true;
        }

        size_t RecordDepth_ = 0;  // the depth of the outermost open object that is an array's element; 0 for none
        std::optional<std::array<TString, 61>> RecentKeys_;
        std::array<TJsonValue*, 32> Inline_;
        TVector<TJsonValue*> Overflow_;
        size_t Size_ = 0;
        const size_t MaxDepth_;
        size_t Depth_ = 0;
    };

    bool ParseJson(const char* text, size_t len, TJsonValue* out) {
        if (out->GetType() != JSON_NULL) {
            *out = TJsonValue(JSON_NULL);
        }
        TJsonValueBuilder builder(out, MaxJsonDepth);
        // The reader's stack (strings being decoded, open levels) starts in a
        // buffer here, so that a short answer costs no allocation for it.
        alignas(16) char stackBuffer[1024];
        rapidjson::CrtAllocator heap;
        rapidjson::MemoryPoolAllocator<> stackAllocator(stackBuffer, sizeof(stackBuffer), 4096, &heap);
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> reader(
            &stackAllocator, 256);
        // Reading past the end gives NUL, which ends the text.
        rapidjson::MemoryStream input(text, len);
        constexpr unsigned Flags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
        return !reader.Parse<Flags>(input, builder).IsError();
    }
}  // namespace NJson
