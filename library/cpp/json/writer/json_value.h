#pragma once

// NJson::TJsonValue: an in-memory JSON document. A value is undefined, null, a
// boolean, a signed or unsigned 64-bit integer, a double, a string, a map with
// string keys or an array, and owns its whole subtree.
//
//   NJson::TJsonValue answer;
//   answer.GetOrInsert("ok") = NJson::TJsonValue(true);
//   bool ok = answer.Lookup("ok").GetBoolean();   // a missing key reads as undefined

#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "util/generic/exception.h"
#include "util/generic/hash.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/system/types.h"

namespace NJson {
    // The type code of a value; the numbers are stable.
    enum EJsonValueType : ui32 {
        JSON_UNDEFINED = 0,  // a new value, a missing key, a moved-from value
        JSON_NULL = 1,
        JSON_BOOLEAN = 2,
        JSON_INTEGER = 3,  // signed 64-bit
        JSON_DOUBLE = 4,
        JSON_STRING = 5,
        JSON_MAP = 6,
        JSON_ARRAY = 7,
        JSON_UINTEGER = 8,  // unsigned 64-bit
    };

    class TJsonValueBuilder;

    // A value accessed as a type it does not have.
    class TJsonException: public kexception {};

    class TJsonValue {
    public:
        // Map keys hash with the string hash of THashMap and compare by bytes;
        // lookups take a TStringBuf without building a TString.
        struct TKeyHash: THash<TStringBuf> {
            using is_transparent = void;
        };
        using TMapType = THashMap<TString, TJsonValue, TKeyHash, std::equal_to<>>;
        using TArray = std::deque<TJsonValue>;

        // An undefined value.
        TJsonValue() noexcept : Type_(JSON_UNDEFINED) {}
        // The empty value of a type: null, false, 0, 0.0, "", {} or [].
        explicit TJsonValue(EJsonValueType type);
        explicit TJsonValue(bool value) noexcept : Type_(JSON_BOOLEAN) { Value_.Boolean = value; }
        explicit TJsonValue(i64 value) noexcept : Type_(JSON_INTEGER) { Value_.Integer = value; }
        explicit TJsonValue(ui64 value) noexcept : Type_(JSON_UINTEGER) { Value_.UInteger = value; }
        explicit TJsonValue(double value) noexcept : Type_(JSON_DOUBLE) { Value_.Double = value; }
        // Shares the string's block.
        explicit TJsonValue(const TString& value) noexcept;
        explicit TJsonValue(TStringBuf value) : TJsonValue(TString(value)) {}
        explicit TJsonValue(const char* value) : TJsonValue(TString(value)) {}

        // Scalars are copied, strings share their block, maps and arrays are
        // copied element by element. Copying and clearing take no stack in
        // proportion to the depth, so values of any depth are safe.
        TJsonValue(const TJsonValue& other);
        // Takes the other's content and leaves it undefined.
        TJsonValue(TJsonValue&& other) noexcept;
        TJsonValue& operator=(const TJsonValue& other);
        TJsonValue& operator=(TJsonValue&& other) noexcept;
        ~TJsonValue() { Clear(); }

        EJsonValueType GetType() const noexcept { return Type_; }

        // Frees the content and makes the value undefined.
        void Clear() noexcept;
        // Exchanges type and content. When one of the two lies inside the
        // other's subtree nothing changes, since the exchange would make a
        // subtree own itself. Looking for that takes time linear in the size
        // of the subtrees of a map or an array.
        void Swap(TJsonValue& other) noexcept;
        // Clears this value and takes the other's content, leaving the other
        // undefined. Assigning a value to itself does nothing; the other may
        // live inside this value's subtree.
        void MoveAssign(TJsonValue&& other) noexcept;

        // Makes this value an empty array unless it is an array already, then
        // moves `value` to its end (the source is left undefined). Returns the
        // stored element.
        TJsonValue& AppendValue(TJsonValue&& value);
        // Makes this value an empty map unless it is a map already. Returns the
        // element under the key, inserting an undefined one when it is absent.
        TJsonValue& GetOrInsert(TStringBuf key);
        // The element under the key when this value is a map holding it,
        // otherwise the shared undefined value. Never changes anything.
        const TJsonValue& Lookup(TStringBuf key) const;

        // Throws TJsonException "Not a string" unless this is a string.
        const TString& GetString() const;
        // False when undefined; throws TJsonException "Not a boolean" unless
        // this is undefined or a boolean.
        bool GetBoolean() const;
        // Throws TJsonException "Not an array" unless this is an array.
        const TArray& GetArray() const;

    private:
        // The reader fills values in place and inserts keys whose blocks it
        // shares between the maps it builds.
        friend class TJsonValueBuilder;
        // GetOrInsert of a map with a key this map may share.
        TJsonValue& GetOrInsertShared(const TString& key);

        using TPendingCopies = std::vector<std::pair<const TJsonValue*, TJsonValue*>>;

        // Makes this undefined value a copy of `source`, except that a map or
        // an array comes out empty and is listed in `pending` for its elements.
        void CopyLevel(const TJsonValue& source, TPendingCopies& pending);
        // Fills this empty map or array with CopyLevel of each of `source`'s elements.
        void CopyElements(const TJsonValue& source, TPendingCopies& pending);
        // Clear of a map or an array, without recursion.
        void ClearTree() noexcept;
        // Moves the maps and arrays among this container's elements to `pending`.
        void DetachNested(std::vector<TJsonValue>& pending);
        // Deletes this map or array and makes the value undefined.
        void DeleteContainer() noexcept;
        // Whether `value` is an element of this value's subtree, at any depth.
        bool HoldsInSubtree(const TJsonValue* value) const noexcept;
        // Moves the source's content into this value, which holds nothing yet.
        void TakeFrom(TJsonValue& source) noexcept;

        EJsonValueType Type_;
        union TPayload {
            TPayload() noexcept : UInteger(0) {}
            ~TPayload() {}

            bool Boolean;
            i64 Integer;
            ui64 UInteger;
            double Double;
            TString String;
            TMapType* Map;
            TArray* Array;
        } Value_;
    };

    // Empty objects handed out by reference when there is nothing to return.
    struct TJsonDefaults {
        TString String;
        TJsonValue::TMapType Map;
        TJsonValue::TArray Array;
        TJsonValue Value;
    };

    // The process-wide defaults, built on first use and destroyed at exit.
    const TJsonDefaults& JsonDefaults();
}  // namespace NJson
