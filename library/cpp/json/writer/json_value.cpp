/*
 * Implements TJsonValue, a tagged value made of a type code and an 8-byte payload: strings are
 * built in place in the payload, while maps and arrays are owned through heap pointers. Copying,
 * clearing and the subtree check walk deep trees with explicit worklists instead of recursion.
 * TakeFrom is the primitive that moves a payload and leaves the source undefined; move
 * construction, both assignments, Swap, AppendValue and GetOrInsert are built on it. Getters throw
 * TJsonException on a type mismatch, while Lookup falls back to a shared default.
 */
#include "library/cpp/json/writer/json_value.h"

#include <new>
#include <utility>
#include <vector>

#include "util/generic/singleton.h"

namespace NJson {
    namespace {
        constexpr TStringBuf SourcePath = "library/cpp/json/writer/json_value";
    }

    // Only strings, maps and arrays get a payload here. Type_ is set last, after any allocation
    // has succeeded.
    TJsonValue::TJsonValue(EJsonValueType type) : Type_(JSON_UNDEFINED) {
        switch (type) {
            case JSON_STRING:
                ::new (&Value_.String) TString();
                break;
            case JSON_MAP:
                Value_.Map = new TMapType();
                break;
            case JSON_ARRAY:
                Value_.Array = new TArray();
                break;
            default:
                break;
        }
        Type_ = type;
    }

    TJsonValue::TJsonValue(const TString& value) noexcept : Type_(JSON_STRING) {
        ::new (&Value_.String) TString(value);
    }

    TJsonValue::TJsonValue(const TJsonValue& other) : Type_(JSON_UNDEFINED) {
        // Level by level rather than by recursion, so that a deep value
        // cannot exhaust the stack: each level's containers start empty and
        // wait in `pending` for their elements.
        std::vector<std::pair<const TJsonValue*, TJsonValue*>> pending;
        try {
            CopyLevel(other, pending);
            while (!pending.empty()) {
                // The last entry pushed is taken first, so the copy goes depth-first.
                const auto [source, target] = pending.back();
                pending.pop_back();
                target->CopyElements(*source, pending);
            }
        } catch (...) {
            // Each container made so far is already typed and reachable from this value, so Clear
            // frees the partial copy before the exception goes on.
            Clear();
            throw;
        }
    }

    // Expects this value to be undefined, since nothing is cleared first. Scalars and strings are
    // copied whole. A container is created empty and typed before it is queued, so a failure later
    // still frees it. For example, copying [[1]] queues the outer array; its elements step adds an
    // empty inner array and queues it; that step then adds 1.
    void TJsonValue::CopyLevel(const TJsonValue& source, TPendingCopies& pending) {
        switch (source.Type_) {
            case JSON_UNDEFINED:
            case JSON_NULL:
                break;
            case JSON_BOOLEAN:
                Value_.Boolean = source.Value_.Boolean;
                break;
            case JSON_INTEGER:
                Value_.Integer = source.Value_.Integer;
                break;
            case JSON_UINTEGER:
                Value_.UInteger = source.Value_.UInteger;
                break;
            case JSON_DOUBLE:
                Value_.Double = source.Value_.Double;
                break;
            case JSON_STRING:
                ::new (&Value_.String) TString(source.Value_.String);
                break;
            case JSON_MAP:
                Value_.Map = new TMapType();
                Type_ = JSON_MAP;
                if (!source.Value_.Map->empty()) {
                    pending.emplace_back(&source, this);
                }
                return;
            case JSON_ARRAY:
                Value_.Array = new TArray();
                Type_ = JSON_ARRAY;
                if (!source.Value_.Array->empty()) {
                    pending.emplace_back(&source, this);
                }
                return;
        }
        Type_ = source.Type_;
    }

    // Each source element gets a fresh undefined target, and CopyLevel fills that target or queues
    // it in turn. Source keys are unique, so each emplace inserts.
    void TJsonValue::CopyElements(const TJsonValue& source, TPendingCopies& pending) {
        if (source.Type_ == JSON_MAP) {
            TMapType& map = *Value_.Map;
            map.reserve(source.Value_.Map->size());
            for (const auto& [key, element] : *source.Value_.Map) {
                map.emplace(key, TJsonValue()).first->second.CopyLevel(element, pending);
            }
        } else {
            TArray& array = *Value_.Array;
            for (const TJsonValue& element : *source.Value_.Array) {
                array.emplace_back().CopyLevel(element, pending);
            }
        }
    }

    // Leaves `other` undefined with a zero payload.
    TJsonValue::TJsonValue(TJsonValue&& other) noexcept : Type_(JSON_UNDEFINED) {
        TakeFrom(other);
    }

    TJsonValue& TJsonValue::operator=(const TJsonValue& other) {
        if (this != &other) {
            // Copy first: `other` may live inside this value's subtree.
            TJsonValue copy(other);
            Clear();
            TakeFrom(copy);
        }
        return *this;
    }

    TJsonValue& TJsonValue::operator=(TJsonValue&& other) noexcept {
        MoveAssign(std::move(other));
        return *this;
    }

    // Resets to undefined with a zero payload whatever the type was. Containers go through
    // ClearTree so that deep trees do not recurse.
    void TJsonValue::Clear() noexcept {
        switch (Type_) {
            case JSON_STRING:
                Value_.String.~TString();
                break;
            case JSON_MAP:
            case JSON_ARRAY:
                ClearTree();
                break;
            default:
                break;
        }
        Type_ = JSON_UNDEFINED;
        Value_.UInteger = 0;
    }

    // Deleting the container destroys its elements with it. Type_ is reset so that the value no
    // longer points at freed memory.
    void TJsonValue::DeleteContainer() noexcept {
        if (Type_ == JSON_MAP) {
            delete Value_.Map;
        } else {
            delete Value_.Array;
        }
        Type_ = JSON_UNDEFINED;
        Value_.UInteger = 0;
    }

    // Moves each nested container out into `pending` and leaves an undefined element behind. The
    // container can then be deleted without reaching deeper levels. A throwing push_back leaves
    // the elements already moved in `pending`.
    void TJsonValue::DetachNested(std::vector<TJsonValue>& pending) {
        const auto detach = [&pending](TJsonValue& element) {
            if (element.Type_ == JSON_MAP || element.Type_ == JSON_ARRAY) {
                pending.push_back(std::move(element));
            }
        };
        if (Type_ == JSON_MAP) {
            for (auto& [key, element] : *Value_.Map) {
                detach(element);
            }
        } else {
            for (TJsonValue& element : *Value_.Array) {
                detach(element);
            }
        }
    }

    namespace {
        // How many containers the calling thread is deleting inside each other.
        thread_local size_t ClearNesting = 0;
        // Beyond this nesting containers are deleted without recursion.
        constexpr size_t RecursiveClearLimit = 64;
    }  // namespace

    // ClearNesting is raised only while DeleteContainer runs, so any ClearTree reached during that
    // delete on this thread sees the deeper count. For example, in a chain of 100 nested arrays
    // the first 64 levels are deleted plainly and the 65th goes flat.
    void TJsonValue::ClearTree() noexcept {
        // Shallow trees are deleted the plain way, each container's elements
        // clearing their own; that needs no memory and keeps the allocator's
        // free lists warm.
        if (ClearNesting < RecursiveClearLimit) {
            ++ClearNesting;
            DeleteContainer();
            --ClearNesting;
            return;
        }
        // Deeper down, the containers inside are taken out of their elements
        // before a container is deleted, so no delete recurses and a deep value
        // cannot exhaust the stack.
        std::vector<TJsonValue> pending;
        try {
            DetachNested(pending);
            DeleteContainer();
            while (!pending.empty()) {
                // The node is moved out before pop_back, because its DetachNested pushes onto
                // `pending` and may reallocate it.
                TJsonValue node(std::move(pending.back()));
                pending.pop_back();
                node.DetachNested(pending);
                node.DeleteContainer();
            }
        } catch (const std::bad_alloc&) {
            // No memory to go on flat: what is left is deleted the plain way.
            if (Type_ == JSON_MAP || Type_ == JSON_ARRAY) {
                DeleteContainer();
            }
        }
    }

    // Overwrites this payload without destroying it, so this value must hold no string or
    // container; callers pass an undefined or just cleared value. Map and array pointers change
    // owner and are not copied. The remaining types copy their bits through the UInteger member.
    void TJsonValue::TakeFrom(TJsonValue& source) noexcept {
        switch (source.Type_) {
            case JSON_STRING:
                ::new (&Value_.String) TString(std::move(source.Value_.String));
                source.Value_.String.~TString();
                break;
            case JSON_MAP:
                Value_.Map = source.Value_.Map;
                break;
            case JSON_ARRAY:
                Value_.Array = source.Value_.Array;
                break;
            case JSON_BOOLEAN:
                Value_.Boolean = source.Value_.Boolean;
                break;
            case JSON_DOUBLE:
                Value_.Double = source.Value_.Double;
                break;
            default:
                Value_.UInteger = source.Value_.UInteger;
                break;
        }
        Type_ = source.Type_;
        source.Type_ = JSON_UNDEFINED;
        source.Value_.UInteger = 0;
    }

    // Compares addresses only, and never matches this value itself. For example, in [[x]] the
    // outer array finds x after visiting the inner array.
    bool TJsonValue::HoldsInSubtree(const TJsonValue* value) const noexcept {
        // Iterative, so that a deep document cannot exhaust the stack; a
        // value with nothing below it needs no memory at all.
        if (Type_ != JSON_MAP && Type_ != JSON_ARRAY) {
            return false;
        }
        try {
            std::vector<const TJsonValue*> pending{this};
            while (!pending.empty()) {
                const TJsonValue* current = pending.back();
                pending.pop_back();
                auto visit = [&](const TJsonValue& child) {
                    if (&child == value) {
                        return true;
                    }
                    if (child.Type_ == JSON_MAP || child.Type_ == JSON_ARRAY) {
                        pending.push_back(&child);
                    }
                    return false;
                };
                if (current->Type_ == JSON_MAP) {
                    for (const auto& [key, child] : *current->Value_.Map) {
                        if (visit(child)) {
                            return true;
                        }
                    }
                } else {
                    for (const TJsonValue& child : *current->Value_.Array) {
                        if (visit(child)) {
                            return true;
                        }
                    }
                }
            }
        } catch (const std::bad_alloc&) {
            // Without memory to look, refuse: a swap that builds a cycle is worse.
            return true;
        }
        return false;
    }

    // Each call walks both subtrees. When memory runs out during that walk, the check answers true
    // and the swap silently does nothing.
    void TJsonValue::Swap(TJsonValue& other) noexcept {
        // Exchanging a value with one inside its own subtree would make the
        // subtree own itself: such a swap changes nothing.
        if (this == &other || HoldsInSubtree(&other) || other.HoldsInSubtree(this)) {
            return;
        }
        // The three moves go through an undefined temporary, because TakeFrom must never overwrite
        // a live payload.
        TJsonValue held;
        held.TakeFrom(*this);
        TakeFrom(other);
        other.TakeFrom(held);
    }

    void TJsonValue::MoveAssign(TJsonValue&& other) noexcept {
        if (this == &other) {
            return;
        }
        // Detach the source before clearing: it may be one of our own elements.
        TJsonValue taken;
        taken.TakeFrom(other);
        Clear();
        TakeFrom(taken);
    }

    TJsonValue& TJsonValue::AppendValue(TJsonValue&& value) {
        // `value` is taken first, since it may lie inside this value, which Clear would destroy.
        TJsonValue taken(std::move(value));
        // Any non-array, including a map or a string, is discarded and replaced by an empty array.
        if (Type_ != JSON_ARRAY) {
            TJsonValue array(JSON_ARRAY);
            Clear();
            TakeFrom(array);
        }
        Value_.Array->push_back(std::move(taken));
        return Value_.Array->back();
    }

    // A non-map is discarded and replaced by an empty map. try_emplace adds an undefined value
    // only when the key is absent; a present key returns its existing value.
    TJsonValue& TJsonValue::GetOrInsert(TStringBuf key) {
        if (Type_ != JSON_MAP) {
            TJsonValue map(JSON_MAP);
            Clear();
            TakeFrom(map);
        }
        return Value_.Map->try_emplace(key).first->second;
    }

    // Behaves like GetOrInsert, except that an existing map receives the TString key as it is.
    TJsonValue& TJsonValue::GetOrInsertShared(const TString& key) {
        if (Type_ != JSON_MAP) {
            return GetOrInsert(key);
        }
        return Value_.Map->try_emplace(key).first->second;
    }

    // Never inserts anything: a missing key or a non-map yields the Value of the shared defaults.
    const TJsonValue& TJsonValue::Lookup(TStringBuf key) const {
        if (Type_ == JSON_MAP) {
            const auto it = Value_.Map->find(key);
            if (it != Value_.Map->end()) {
                return it->second;
            }
        }
        return JsonDefaults().Value;
    }

    const TString& TJsonValue::GetString() const {
        if (Type_ != JSON_STRING) {
            throw TThrowLocation{SourcePath, 457} + TJsonException() << "Not a string";
        }
        return Value_.String;
    }

    // An undefined value reads as false, and every other non-boolean type throws.
    bool TJsonValue::GetBoolean() const {
        if (Type_ == JSON_UNDEFINED) {
            return false;
        }
        if (Type_ != JSON_BOOLEAN) {
            throw TThrowLocation{SourcePath, 429} + TJsonException() << "Not a boolean";
        }
        return Value_.Boolean;
    }

    const TJsonValue::TArray& TJsonValue::GetArray() const {
        if (Type_ != JSON_ARRAY) {
            throw TThrowLocation{SourcePath, 510} + TJsonException() << "Not an array";
        }
        return *Value_.Array;
    }

    // One instance is shared by all callers and is created on first use.
    const TJsonDefaults& JsonDefaults() {
        return *Singleton<TJsonDefaults>();
    }

    static_assert(sizeof(TJsonValue) == 16, "a type code and an 8-byte payload");
}  // namespace NJson
