#pragma once

// THashMap: the hash map of the system, and THash, the hasher it picks by key
// type. TString and TStringBuf keys hash with CityHash64 (release 1.0), so
// equal bytes give equal hashes whichever type holds them.
//
//   THashMap<TString, int> counts;
//   ++counts["gitlab"];
//   for (auto it = counts.begin(); it != counts.end();) {
//       auto current = it++;            // step past it before erasing it
//       if (current->second == 0) counts.erase(current);
//   }
//
// An empty map allocates nothing. See util/generic/hash_table.h for the
// table itself and util/generic/hash_set.h for the set forms.

#include <functional>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "util/digest/city.h"
#include "util/generic/hash_table.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"

// The hasher of the hash containers: std::hash except for string keys.
template <typename T>
struct THash: std::hash<T> {};

template <>
struct THash<TStringBuf> {
    size_t operator()(TStringBuf key) const noexcept { return CityHash64(key.data(), key.size()); }
};

template <>
struct THash<TString>: THash<TStringBuf> {};

// Pointers hash by their value.
template <typename T>
struct THash<T*> {
    size_t operator()(const T* ptr) const noexcept { return reinterpret_cast<size_t>(ptr); }
};

namespace NPrivate {
    struct TSelectFirst {
        template <typename TPair>
        static const auto& Get(const TPair& pair) noexcept {
            return pair.first;
        }
    };
}  // namespace NPrivate

template <typename TKey, typename TValue, typename THasher = THash<TKey>, typename TEqual = std::equal_to<TKey>>
class THashMap
    : public NPrivate::THashTable<std::pair<const TKey, TValue>, TKey, NPrivate::TSelectFirst, THasher, TEqual, false> {
    using TTable =
        NPrivate::THashTable<std::pair<const TKey, TValue>, TKey, NPrivate::TSelectFirst, THasher, TEqual, false>;

public:
    using mapped_type = TValue;
    using typename TTable::iterator;

    using TTable::TTable;

    // Inserts the key with the value built from `args` unless the key is there.
    template <typename K, typename... TArgs>
    std::pair<iterator, bool> try_emplace(K&& key, TArgs&&... args) {
        return this->EmplaceIfMissing(key, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                                      std::forward_as_tuple(std::forward<TArgs>(args)...));
    }

    // The value of the key, inserted default-built when missing.
    TValue& operator[](const TKey& key) { return try_emplace(key).first->second; }
    TValue& operator[](TKey&& key) { return try_emplace(std::move(key)).first->second; }

    // The value of the key; throws std::out_of_range when missing.
    TValue& at(const TKey& key) {
        const auto it = this->find(key);
        if (it == this->end()) {
            throw std::out_of_range("THashMap::at: no such key");
        }
        return it->second;
    }
    const TValue& at(const TKey& key) const { return const_cast<THashMap*>(this)->at(key); }
};
