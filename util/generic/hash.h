#pragma once

// THashMap: the hash map of the system. TString and TStringBuf keys hash with
// CityHash64 (release 1.0), so equal bytes give equal hashes whichever type holds them.
//
//   THashMap<TString, int> counts;
//   ++counts["gitlab"];

#include <functional>
#include <unordered_map>

#include "util/digest/city.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"

// The hasher of THashMap: std::hash except for string keys.
template <typename T>
struct THash: std::hash<T> {};

template <>
struct THash<TStringBuf> {
    size_t operator()(TStringBuf key) const noexcept { return CityHash64(key.data(), key.size()); }
};

template <>
struct THash<TString>: THash<TStringBuf> {};

template <typename TKey, typename TValue, typename THasher = THash<TKey>, typename TEqual = std::equal_to<TKey>>
using THashMap = std::unordered_map<TKey, TValue, THasher, TEqual>;
