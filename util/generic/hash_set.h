#pragma once

// The set forms of the hash containers: THashSet holds each key once,
// THashMultiSet keeps equal keys side by side; a set of pointers hashes the
// pointer value.
//
//   THashSet<TString> encodings{"gzip", "br"};
//   THashSet<const TItem*> removed;
//   THashMultiSet<TItem, TItemHash, TItemEqual> index;   // transparent: find by key
//   auto [first, last] = index.equal_range(key);

#include "util/generic/hash.h"

namespace NPrivate {
    struct TSelectSelf {
        template <typename T>
        static const T& Get(const T& value) noexcept {
            return value;
        }
    };
}  // namespace NPrivate

template <typename TKey, typename THasher = THash<TKey>, typename TEqual = std::equal_to<TKey>>
class THashSet: public NPrivate::THashTable<TKey, TKey, NPrivate::TSelectSelf, THasher, TEqual, false> {
    using TTable = NPrivate::THashTable<TKey, TKey, NPrivate::TSelectSelf, THasher, TEqual, false>;

public:
    using TTable::TTable;
};

template <typename TKey, typename THasher = THash<TKey>, typename TEqual = std::equal_to<TKey>>
class THashMultiSet: public NPrivate::THashTable<TKey, TKey, NPrivate::TSelectSelf, THasher, TEqual, true> {
    using TTable = NPrivate::THashTable<TKey, TKey, NPrivate::TSelectSelf, THasher, TEqual, true>;

public:
    using TTable::TTable;
};
