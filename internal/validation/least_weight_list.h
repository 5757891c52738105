#pragma once

// NPrivate::TLeastWeightList: the eviction order of a bounded cache. Items sit
// in a binary heap by weight; once the list holds more than its maximum size,
// the lightest item leaves it. Removal is deferred: an evicted item is only
// marked, and the heap is compacted and rebuilt at the next insertion or
// eviction.
//
//   TLWHelper::TListType<TString, TPtr> list(1000);
//   list.Insert(item);
//   while (const auto* evicted = list.EvictIfFull()) { /* erase it from the index */ }
//
// The list never owns or dereferences items beyond reading their weight; an
// evicted item may be destroyed as soon as EvictIfFull returns it.

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "util/generic/vector.h"
#include "util/system/types.h"

namespace NPrivate {
    template <typename TKey, typename TValue, typename TWeight, typename TWeighter>
    class TLeastWeightList {
    public:
        // One cached entry. Its weight is fixed when it is made.
        struct TItem {
            TItem(TKey key, TValue value)
                : Key(std::move(key)), Value(std::move(value)), Weight(TWeighter::Weight(Value)) {}

            TKey Key;
            TValue Value;
            TWeight Weight;
        };

        explicit TLeastWeightList(size_t maxSize) : MaxSize_(maxSize) {}

        TLeastWeightList(const TLeastWeightList&) = delete;
        TLeastWeightList& operator=(const TLeastWeightList&) = delete;

        // Adds an item that is not in the list yet. Throws std::bad_alloc, leaving
        // the item out of the list.
        void Insert(const TItem* item) {
            PruneRemoved();
            Heap_.push_back(item);
            SiftUp(Heap_.size() - 1);
            ++Size_;
        }

        // When the list holds more than its maximum size, takes the lightest item
        // out of it and returns it; otherwise returns null.
        const TItem* EvictIfFull() {
            if (Size_ <= MaxSize_) {
                return nullptr;
            }
            PruneRemoved();
            const TItem* const evicted = Heap_[0];
            Removed_.insert(evicted);
            --Size_;
            MoveRootToBack();
            return evicted;
        }

        // The number of items in the list.
        size_t Size() const noexcept { return Size_; }

    private:
        static bool Lighter(const TItem* a, const TItem* b) noexcept { return a->Weight < b->Weight; }

        // Lifts the item at `pos` while it is strictly lighter than its parent.
        void SiftUp(size_t pos) noexcept {
            const TItem* const item = Heap_[pos];
            while (pos > 0) {
                const size_t parent = (pos - 1) / 2;
                if (!Lighter(item, Heap_[parent])) {
                    break;
                }
                Heap_[pos] = Heap_[parent];
                pos = parent;
            }
            Heap_[pos] = item;
        }

        // Moves the root to the last position through a hole that follows the
        // lighter child down to the bottom; the last item fills the hole.
        void MoveRootToBack() noexcept {
            const size_t n = Heap_.size();
            const TItem* const root = Heap_[0];
            size_t hole = 0;
            while (2 * hole + 1 < n) {
                size_t child = 2 * hole + 1;
                if (child + 1 < n && Lighter(Heap_[child + 1], Heap_[child])) {
                    ++child;
                }
                Heap_[hole] = Heap_[child];
                hole = child;
            }
            if (hole == n - 1) {
                Heap_[hole] = root;
            } else {
                Heap_[hole] = Heap_[n - 1];
                Heap_[n - 1] = root;
                SiftUp(hole);
            }
        }

        // Sinks the item at `pos` below every child that is not heavier.
        void SinkDown(size_t pos) noexcept {
            const size_t n = Heap_.size();
            const TItem* const item = Heap_[pos];
            while (2 * pos + 1 < n) {
                size_t child = 2 * pos + 1;
                if (child + 1 < n && Lighter(Heap_[child + 1], Heap_[child])) {
                    ++child;
                }
                if (Lighter(item, Heap_[child])) {
                    break;
                }
                Heap_[pos] = Heap_[child];
                pos = child;
            }
            Heap_[pos] = item;
        }

        // Drops the marked items from the heap and rebuilds it.
        void PruneRemoved() noexcept {
            if (Removed_.empty()) {
                return;
            }
            std::erase_if(Heap_, [this](const TItem* item) { return Removed_.contains(item); });
            const size_t n = Heap_.size();
            if (n >= 2) {
                for (size_t i = (n - 2) / 2 + 1; i-- > 0;) {
                    SinkDown(i);
                }
            }
            Removed_.clear();
            Size_ = n;
        }

        TVector<const TItem*> Heap_;
        // Items that left the list but may still sit in the heap vector.
        std::unordered_set<const TItem*> Removed_;
        size_t Size_ = 0;
        size_t MaxSize_;
    };

    // The least-weight list in which every value weighs 0.
    struct TLWHelper {
        struct TZeroWeighter {
            template <typename TValue>
            static i32 Weight(const TValue&) noexcept {
                return 0;
            }
        };

        template <typename TKey, typename TValue>
        using TListType = TLeastWeightList<TKey, TValue, i32, TZeroWeighter>;
    };
}  // namespace NPrivate
