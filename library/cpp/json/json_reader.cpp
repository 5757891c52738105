#include "library/cpp/json/json_reader.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <array>
#include <cstring>
#include <optional>

#include "library/cpp/json/utf8.h"
#include "library/cpp/json/writer/inline_stack.h"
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

        bool Null() { return Put(JSON_NULL, [](auto&) {}); }
        bool Bool(bool value) { return Put(JSON_BOOLEAN, [value](auto& payload) { payload.Boolean = value; }); }
        bool Int(int value) { return Int64(value); }
        bool Uint(unsigned value) { return Int64(value); }
        bool Int64(int64_t value) { return Put(JSON_INTEGER, [value](auto& payload) { payload.Integer = value; }); }
        bool Uint64(uint64_t value) {
            if (value < (ui64{1} << 63)) {
                return Int64(static_cast<i64>(value));
            }
            return Put(JSON_UINTEGER, [value](auto& payload) { payload.UInteger = value; });
        }
        bool Double(double value) { return Put(JSON_DOUBLE, [value](auto& payload) { payload.Double = value; }); }
        bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // not asked for
        bool String(const char* text, rapidjson::SizeType len, bool) {
            return Put(JSON_STRING, [=](auto& payload) { ::new (&payload.String) TString(text, len); });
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
        // The value a scalar event fills, left undefined for it to set: a new
        // element when the top is an array, otherwise the top itself (the
        // target or a key's element, which hold nothing yet), which is done
        // with then.
        TJsonValue& Slot() {
            TJsonValue& top = Top();
            if (top.Type_ == JSON_ARRAY) {
                return top.Value_.Array->emplace_back();
            }
            Pop();
            top.Clear();
            return top;
        }

        // Fills the slot of a scalar event with `fill` of its payload.
        template <typename TFill>
        bool Put(EJsonValueType type, TFill&& fill) {
            TJsonValue& slot = Slot();
            fill(slot.Value_);
            slot.Type_ = type;
            return true;
        }

        // The objects of an array mostly repeat their keys: inside them the
        // last keys seen are kept, and a key met again shares their block
        // instead of making one more. The slot comes from the length and the
        // end bytes, cheaper than a full hash and as good for key names.
        const TString& SharedKey(TStringBuf key) {
            if (!RecentKeys_) {
                RecentKeys_.emplace();
            }
            const size_t mix = key.empty() ? 0
                                           : key.size() * 31 + static_cast<unsigned char>(key.front()) * 7 +
                                                 static_cast<unsigned char>(key.back());
            TString& slot = (*RecentKeys_)[mix % RecentKeys_->size()];
            if (slot.View() != key) {
                slot = TString(key);
            }
            return slot;
        }

        TJsonValue& Top() { return *Stack_.Back(); }
        void Push(TJsonValue* value) { Stack_.Push(value); }
        void Pop() { Stack_.Pop(); }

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
            if (top.Type_ == JSON_ARRAY) {
                if (type == JSON_MAP && !RecordDepth_) {
                    RecordDepth_ = Depth_;
                }
                TJsonValue& element = top.Value_.Array->emplace_back();
                MakeContainer(element, type);
                Push(&element);
            } else if (!(type == JSON_MAP && top.Type_ == JSON_MAP)) {
                top.Clear();
                MakeContainer(top, type);
            }
            return true;
        }

        // Makes an undefined value an empty map or array.
        static void MakeContainer(TJsonValue& value, EJsonValueType type) {
            if (type == JSON_MAP) {
                value.Value_.Map = new TJsonValue::TMapType();
            } else {
                value.Value_.Array = new TJsonValue::TArray();
            }
            value.Type_ = type;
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
        NJsonPrivate::TInlineStack<TJsonValue*, 32> Stack_;
        const size_t MaxDepth_;
        size_t Depth_ = 0;
    };

    namespace {
        // The bytes a copy of the text carries past its end: a bad UTF-8
        // sequence is read to its full length before it is refused, so up to
        // three bytes past a lead byte are read.
        constexpr size_t CopyPadding = 4;
        // Texts up to this size are copied to the stack.
        constexpr size_t StackCopyLimit = 2048;

        template <unsigned Flags, typename TInput>
        bool Read(TInput& input, TJsonValue* out) {
            TJsonValueBuilder builder(out, MaxJsonDepth);
            // The reader's stack (open levels) starts in a buffer here, so
            // that a short answer costs no allocation for it.
            alignas(16) char stackBuffer[1024];
            rapidjson::CrtAllocator heap;
            rapidjson::MemoryPoolAllocator<> stackAllocator(stackBuffer, sizeof(stackBuffer), 4096, &heap);
            rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> reader(
                &stackAllocator, 256);
            return !reader.Parse<Flags | rapidjson::kParseIterativeFlag>(input, builder).IsError();
        }

        // rapidjson checks UTF-8 a byte at a time, half the time of a parse;
        // the whole text checked at once first costs far less, and a text that
        // passes leaves rapidjson's check nothing to find. A text that fails
        // is read with rapidjson's check, so the read stops where it would
        // have (bytes past a NUL, which ends the text, may be the bad ones).
        template <unsigned Flags, typename TInput>
        bool ReadChecked(TInput& input, const char* text, size_t len, TJsonValue* out) {
            if (IsUtf8(TStringBuf(text, len), EUtf8Surrogates::Refuse)) {
                return Read<Flags>(input, out);
            }
            return Read<Flags | rapidjson::kParseValidateEncodingFlag>(input, out);
        }

        // Reads a copy of the text that ends in NUL bytes, decoding strings in
        // place: the bytes read are those of the text followed by NULs, as
        // for the text itself.
        bool ReadCopy(char* copy, const char* text, size_t len, TJsonValue* out) {
            std::memcpy(copy, text, len);
            std::memset(copy + len, 0, CopyPadding);
            rapidjson::InsituStringStream input(copy);
            return ReadChecked<rapidjson::kParseInsituFlag>(input, text, len, out);
        }
    }  // namespace

    bool ParseJson(const char* text, size_t len, TJsonValue* out) {
        if (out->GetType() != JSON_NULL) {
            *out = TJsonValue(JSON_NULL);
        }
        if (len <= StackCopyLimit) {
            char copy[StackCopyLimit + CopyPadding];
            return ReadCopy(copy, text, len, out);
        }
        // Longer texts are read where they are, not copied: a copy would be a
        // large allocation of its own. Reading past the end gives NUL.
        rapidjson::MemoryStream input(text, len);
        return ReadChecked<0>(input, text, len, out);
    }
}  // namespace NJson
