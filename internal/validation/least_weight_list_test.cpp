/*
 * Tests a bounded list that gives up its lightest item once it holds more than its maximum.
 * TListDriver inserts one item and then calls EvictIfFull until it returns null, collecting the
 * values of the evicted items. Two list types are used: TZeroList gives every item weight 0, and
 * TWeightedList uses each value as its weight. With equal weights the first overflow evicts the
 * first item, and each later overflow evicts the item inserted just before the new one.
 */
#include "internal/validation/least_weight_list.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

using NPrivate::TLWHelper;

namespace {
    // Drives a list the way the cache does: insert, then evict while full.
    template <typename TList>
    class TListDriver {
    public:
        using TItem = typename TList::TItem;

        explicit TListDriver(size_t maxSize) : List(maxSize) {}

        // Inserts an item with this value and returns the values of the evicted items.
        std::vector<int> Insert(int value) {
            // Items is a deque, so appending never moves earlier items and the pointers the list
            // holds stay valid; key and value are both the int.
            Items.emplace_back(value, value);
            List.Insert(&Items.back());
            std::vector<int> evicted;
            // The loop runs until EvictIfFull returns null, so one insertion may evict several
            // items; these tests expect at most one.
            while (const TItem* item = List.EvictIfFull()) {
                evicted.push_back(item->Value);
            }
            return evicted;
        }

        std::deque<TItem> Items;
        TList List;
    };

    struct TValueWeighter {
        static i32 Weight(int value) noexcept { return value; }
    };
    using TWeightedList = NPrivate::TLeastWeightList<int, int, i32, TValueWeighter>;
    using TZeroList = TLWHelper::TListType<int, int>;
}  // namespace

TEST(LeastWeightListTest, EveryValueWeighsZero) {
    // Key 1, value 12345: the value does not give the weight, which stays 0.
    TZeroList::TItem item(1, 12345);
    EXPECT_EQ(item.Weight, 0);
}

TEST(LeastWeightListTest, NothingIsEvictedUpToTheMaximum) {
    TListDriver<TZeroList> driver(3);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(driver.Insert(i).empty());
    }
    EXPECT_EQ(driver.List.Size(), 3u);
}

TEST(LeastWeightListTest, EqualWeightsEvictTheFirstThenEachPreviousInsertion) {
    TListDriver<TZeroList> driver(1000);
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_TRUE(driver.Insert(i).empty()) << i;
    }
    // The 1001st insertion evicts item 1, and from then on each insertion evicts the one before it
    // (1002 evicts 1001), so the size stays at 1000.
    EXPECT_EQ(driver.Insert(1001), std::vector<int>{1});
    for (int i = 1002; i <= 3000; ++i) {
        ASSERT_EQ(driver.Insert(i), std::vector<int>{i - 1}) << i;
        ASSERT_EQ(driver.List.Size(), 1000u);
    }
}

TEST(LeastWeightListTest, LightestItemLeavesFirst) {
    TListDriver<TWeightedList> driver(3);
    for (int weight : {50, 10, 30}) {
        EXPECT_TRUE(driver.Insert(weight).empty());
    }
    // Trace from {50, 10, 30}: 40 evicts 10; 5 is itself the lightest and goes at once; 20 goes
    // the same way; 60 evicts 30; 70 evicts 40, leaving {50, 60, 70}.
    const std::vector<std::pair<int, int>> cases = {
        // inserted weight, evicted weight
        {40, 10}, {5, 5}, {20, 20}, {60, 30}, {70, 40},
    };
    for (const auto& [inserted, evicted] : cases) {
        EXPECT_EQ(driver.Insert(inserted), std::vector<int>{evicted}) << inserted;
    }
    EXPECT_EQ(driver.List.Size(), 3u);
}

TEST(LeastWeightListTest, ListOfMaximumZeroEvictsEachItemAtOnce) {
    // With a maximum of 0, every item is evicted by the insertion that added it.
    TListDriver<TZeroList> driver(0);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(driver.Insert(i), std::vector<int>{i});
        EXPECT_EQ(driver.List.Size(), 0u);
    }
}
