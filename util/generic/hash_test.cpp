/*
 * Checks the foundation hash containers. String keys must hash with CityHash64 and agree with
 * TStringBuf hashing, other keys use std::hash, and pointers hash by address. A replaced global
 * operator new counts this thread's allocations, which shows that empty, moved, copied and cleared
 * containers allocate nothing. Further tests cover insert, erase and growth, erasing while
 * iterating, copies and moves, transparent lookup, runs of equal multiset keys, and a seeded
 * random run checked against the standard unordered containers.
 */
#include "util/generic/hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "util/generic/hash_set.h"
#include "util/generic/ptr.h"
#include "util/generic/vector.h"

// The keys range from empty and short to longer than 64 bytes. The TStringBuf check matters
// because transparent lookup further down relies on both key types giving the same hash.
TEST(THashMap, StringKeysHashWithCityHash64) {
    for (const char* text :
         {"", "abc", "gitlab-token", "a key that is longer than sixty-four bytes, to take the long path"}) {
        const TString key(text);
        EXPECT_EQ(THash<TString>()(key), CityHash64(key.data(), key.size())) << text;
        EXPECT_EQ(THash<TStringBuf>()(TStringBuf(text)), THash<TString>()(key)) << text;
    }
    // A fixed expected value, so a changed hash function fails here even though the comparisons
    // above would still agree with each other.
    EXPECT_EQ(THash<TString>()(TString()), 0x9ae16a3b2f90404fULL);
}

TEST(THashMap, FindsStringKeysByValue) {
    THashMap<TString, int> counts;
    // A const char* key and a TString key reach the same entry, so its count ends at 2 and the map
    // holds only two keys.
    ++counts["jwt"];
    ++counts[TString("jwt")];
    ++counts["gitlab"];
    TString shared("jwt");
    TString copy = shared;
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts.at(copy), 2);
    EXPECT_EQ(counts.at("gitlab"), 1);
    EXPECT_EQ(counts.count("url"), 0u);
    static_assert(std::is_same_v<THashMap<TString, int>::hasher, THash<TString>>);
}

TEST(THashMap, OtherKeysUseStdHash) {
    THashMap<int, TString> names{{1, "BrOAuth"}, {2, "BrSession"}};
    EXPECT_EQ(names.at(2), "BrSession");
    EXPECT_EQ(THash<int>()(42), std::hash<int>()(42));
}


namespace {
    // Counts the calling thread's allocations, to see that empty tables make none.
    thread_local size_t Allocations = 0;
}  // namespace

// The replacements pair malloc with free, which the compiler cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    // Every global allocation on this thread bumps the counter, whoever makes it, so the tests
    // below compare differences, not absolute counts.
    ++Allocations;
    // A zero-byte request is raised to one byte because malloc may return null for zero, which
    // would otherwise be reported as bad_alloc.
    if (void* ptr = std::malloc(size ? size : 1)) {
        return ptr;
    }
    throw std::bad_alloc();
}
void operator delete(void* ptr) noexcept {
    std::free(ptr);
}
void operator delete(void* ptr, size_t) noexcept {
    std::free(ptr);
}

// Each operation in the inner block runs on containers that never held an element. The counter
// must be unchanged once the block's destructors have run.
TEST(THashMap, EmptyContainersAllocateNothing) {
    const TString absent("absent");  // made before counting: a TString owns a block
    const size_t before = Allocations;
    {
        THashMap<TString, int> map;
        THashSet<int> set;
        THashMultiSet<TString> multi;
        THashSet<const int*> pointers;
        // Moving from the empty map leaves it empty and usable: find, begin, reserve and clear
        // below all run on the moved-from object.
        THashMap<TString, int> moved(std::move(map));
        THashMap<TString, int> copied(moved);
        EXPECT_TRUE(map.empty() && moved.empty() && copied.empty() && set.empty() && multi.empty() && pointers.empty());
        EXPECT_EQ(map.find(absent), map.end());
        EXPECT_EQ(set.count(3), 0u);
        EXPECT_EQ(multi.erase(absent), 0u);
        EXPECT_EQ(map.begin(), map.end());
        map.reserve(0);
        map.clear();
    }
    EXPECT_EQ(Allocations, before);

    THashMap<TString, int> map;
    map[absent] = 1;
    map.clear();  // back on the shared buckets
    // Taken after the clear, so the insert's own allocations fall outside the measured span.
    const size_t afterClear = Allocations;
    EXPECT_EQ(map.find(absent), map.end());
    EXPECT_EQ(map.begin(), map.end());
    EXPECT_EQ(Allocations, afterClear);
}

TEST(THashMap, InsertFindEraseReserve) {
    THashMap<TString, int> map;
    EXPECT_TRUE(map.insert({"a", 1}).second);
    const auto again = map.insert({"a", 2});
    EXPECT_FALSE(again.second);  // no duplicates; the first value stays
    EXPECT_EQ(again.first->second, 1);
    EXPECT_TRUE(map.emplace("b", 2).second);
    EXPECT_TRUE(map.try_emplace("c", 3).second);
    EXPECT_FALSE(map.try_emplace("c", 4).second);
    map["d"];  // inserted default-built
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(map.at("c"), 3);
    EXPECT_EQ(map.at("d"), 0);
    // at() never inserts and throws for a missing key, unlike operator[], which added "d" above.
    EXPECT_THROW(map.at("e"), std::out_of_range);
    EXPECT_TRUE(map.contains("a"));
    map.erase(map.find("a"));
    EXPECT_FALSE(map.contains("a"));
    EXPECT_EQ(map.erase("b"), 1u);
    EXPECT_EQ(map.erase("b"), 0u);
    EXPECT_EQ(map.size(), 2u);

    THashMap<int, int> reserved;
    reserved.reserve(1000);
    const size_t buckets = reserved.bucket_count();
    EXPECT_GE(buckets, 1000u);
    // Exactly bucket_count entries must fit without a rehash. For example, with 1024 buckets, keys
    // 0 to 1023 keep 1024 buckets, and the next key makes 2048.
    for (int i = 0; i < static_cast<int>(buckets); ++i) {
        reserved[i] = i;
    }
    EXPECT_EQ(reserved.bucket_count(), buckets);  // one entry per bucket still fits
    reserved[-1] = -1;  // one more: the table doubles
    EXPECT_EQ(reserved.bucket_count(), 2 * buckets);
}

// The iterator moves on before the entry it left is erased, so erasure never touches the iterator
// still in use. The visit count shows that no entry is skipped or revisited.
TEST(THashMap, ErasingTheEntryJustSteppedPastKeepsTheIterator) {
    THashMap<int, int> map;
    for (int i = 0; i < 500; ++i) {
        map[i] = i;
    }
    size_t visited = 0;
    for (auto it = map.begin(); it != map.end();) {
        auto current = it++;
        ++visited;
        if (current->first % 3 != 0) {
            map.erase(current);
        }
    }
    EXPECT_EQ(visited, 500u);
    // The keys from 0 to 499 divisible by 3 are 0, 3, ..., 498: 167 keys.
    EXPECT_EQ(map.size(), 167u);
    for (const auto& [key, value] : map) {
        EXPECT_EQ(key % 3, 0);
        EXPECT_EQ(key, value);
    }
}

TEST(THashMap, CopiesAreDeepMovesTakeEverything) {
    THashMap<TString, TVector<int>> source;
    for (int i = 0; i < 100; ++i) {
        source[TString(std::to_string(i).c_str())].push_back(i);
    }
    THashMap<TString, TVector<int>> copy(source);
    copy["7"].push_back(70);
    EXPECT_EQ(source.at("7").size(), 1u);
    EXPECT_EQ(copy.at("7").size(), 2u);
    EXPECT_EQ(copy.size(), 100u);
    THashMap<TString, TVector<int>> moved(std::move(copy));
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved.size(), 100u);
    copy = moved;
    moved = std::move(source);
    EXPECT_EQ(copy.at("7").size(), 2u);
    EXPECT_EQ(moved.at("7").size(), 1u);
}

// The hasher derives from THash<TStringBuf>, which the first test shows matches THash<TString>,
// and marks itself transparent. With std::equal_to<>, this lets find, count and erase take a
// TStringBuf.
TEST(THashMap, MoveOnlyValuesAndTransparentLookup) {
    struct TKeyHash: THash<TStringBuf> {
        using is_transparent = void;
    };
    THashMap<TString, THolder<int>, TKeyHash, std::equal_to<>> map;
    map.emplace(TString("one"), MakeHolder<int>(1));
    map.try_emplace(TString("two"), MakeHolder<int>(2));
    const TStringBuf key("two");
    const auto it = map.find(key);  // no TString is built for the lookup
    ASSERT_NE(it, map.end());
    EXPECT_EQ(*it->second, 2);
    EXPECT_EQ(map.count(TStringBuf("one")), 1u);
    EXPECT_EQ(map.erase(TStringBuf("one")), 1u);
}

TEST(THashMap, PointerSetsHashThePointerValue) {
    int values[3] = {};
    THashSet<const int*> set{&values[0], &values[1]};
    EXPECT_EQ(THash<const int*>()(&values[2]), reinterpret_cast<size_t>(&values[2]));
    EXPECT_TRUE(set.contains(&values[1]));
    EXPECT_FALSE(set.contains(&values[2]));
    EXPECT_FALSE(set.insert(&values[0]).second);
}

namespace {
    struct TItem {
        TString Key;
        int Serial;
    };
    // Items hash and compare by their key; a bare key finds them.
    struct TItemHash {
        using is_transparent = void;
        // Both overloads hash the same string, so an item and its bare key land in the same
        // bucket, which lookup by TString needs.
        size_t operator()(const TString& key) const noexcept { return THash<TString>()(key); }
        size_t operator()(const TItem& item) const noexcept { return (*this)(item.Key); }
    };
    struct TItemEqual {
        using is_transparent = void;
        // KeyOf turns either argument into a key, so one template compares item with item, item
        // with key, or key with key.
        static const TString& KeyOf(const TString& key) noexcept { return key; }
        static const TString& KeyOf(const TItem& item) noexcept { return item.Key; }
        template <typename TLeft, typename TRight>
        bool operator()(const TLeft& left, const TRight& right) const noexcept {
            return KeyOf(left) == KeyOf(right);
        }
    };
}  // namespace

// 300 items cycle through 7 keys: 300 = 7 × 42 + 6, so keys 0 to 5 get 43 items and key 6 gets 42.
TEST(THashMultiSet, EqualKeysStaySideBySideThroughGrowth) {
    THashMultiSet<TItem, TItemHash, TItemEqual> index;
    for (int serial = 0; serial < 300; ++serial) {
        index.insert(TItem{TString(std::to_string(serial % 7).c_str()), serial});
    }
    for (int key = 0; key < 7; ++key) {
        const TString name(std::to_string(key).c_str());
        auto [first, last] = index.equal_range(name);
        std::set<int> serials;
        for (auto it = first; it != last; ++it) {
            EXPECT_EQ(it->Key, name);
            serials.insert(it->Serial);
        }
        // The set drops repeated serials, so equal sizes mean the run holds distinct items,
        // exactly as many as count reports.
        EXPECT_EQ(serials.size(), index.count(name));
        EXPECT_EQ(serials.size(), key < 6 ? 43u : 42u);
        EXPECT_EQ(index.find(name)->Key, name);  // the first of the run
    }
    // Erase one node: the others with its key stay.
    const size_t before = index.count(TString("3"));
    index.erase(index.find(TString("3")));
    EXPECT_EQ(index.count(TString("3")), before - 1);
    EXPECT_EQ(index.size(), 299u);
    EXPECT_EQ(index.erase(TString("3")), before - 1);
    EXPECT_FALSE(index.contains(TString("3")));
}

// A fixed-seed run of random operations against the standard containers.
TEST(THashMap, AgreesWithStandardContainers) {
    // A fixed seed makes every run repeat the same operations, so a failure can be reproduced.
    std::mt19937 rng(20261212);
    THashMap<int, int> map;
    std::unordered_map<int, int> expectedMap;
    THashMultiSet<int> multi;
    std::unordered_multiset<int> expectedMulti;
    for (int step = 0; step < 20000; ++step) {
        const int key = static_cast<int>(rng() % 600);
        // Values 0 and 1 insert, 2 erases, 3 increments and 4 compares counts, so inserts come
        // twice as often as any other operation.
        switch (rng() % 5) {
            case 0:
            case 1:
                EXPECT_EQ(map.insert({key, step}).second, expectedMap.insert({key, step}).second);
                multi.insert(key);
                expectedMulti.insert(key);
                break;
            case 2:
                EXPECT_EQ(map.erase(key), expectedMap.erase(key));
                // Only one copy leaves each multiset. The standard one is erased through find,
                // because erasing by key would remove every copy.
                if (auto it = multi.find(key); it != multi.end()) {
                    multi.erase(it);
                    expectedMulti.erase(expectedMulti.find(key));
                }
                break;
            case 3:
                map[key] += 1;
                expectedMap[key] += 1;
                break;
            default:
                ASSERT_EQ(map.count(key), expectedMap.count(key));
                ASSERT_EQ(multi.count(key), expectedMulti.count(key));
                break;
        }
        // At steps 4999, 9999, 14999 and 19999, the map is replaced by a copy of itself, checking
        // copies of a table that has seen many erases.
        if (step % 5000 == 4999) {
            map = THashMap<int, int>(map);  // copies keep every entry too
        }
    }
    ASSERT_EQ(map.size(), expectedMap.size());
    ASSERT_EQ(multi.size(), expectedMulti.size());
    // Copying into std::map makes the comparison independent of iteration order.
    std::map<int, int> sorted(map.begin(), map.end());
    const std::map<int, int> expectedSorted(expectedMap.begin(), expectedMap.end());
    EXPECT_EQ(sorted, expectedSorted);
    size_t walked = 0;
    for (int key : multi) {
        EXPECT_GT(expectedMulti.count(key), 0u);
        ++walked;
    }
    EXPECT_EQ(walked, multi.size());
}
