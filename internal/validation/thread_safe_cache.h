#pragma once

// NPrivate::TThreadSafeCache: a bounded map from a key made of the call's
// arguments to a shared value, filled on a miss by the caller's callbacks and
// safe to use from many threads. Null values are stored like any other.
//
//   class TCallbacks: public TCache::ICallbacks { ... };   // MakeKey, MakeValue
//   TCache cache(callbacks, 1000);
//   std::shared_ptr<const TValue> value = cache.GetOrMake(args...);
//
// Hits share a read lock; a miss holds the write lock while MakeValue runs, so
// one key is made at most once while its entry lives.

#include <memory>
#include <unordered_set>
#include <utility>

#include "internal/validation/least_weight_list.h"
#include "util/generic/hash.h"
#include "util/generic/ptr.h"
#include "util/system/fatal.h"
#include "util/system/rwlock.h"

namespace NPrivate {
    // How lookups treat the eviction list. Unpromoted: a hit takes only the read
    // lock and never reorders the list.
    enum class EGettersPromotionPolicy {
        Unpromoted = 1,
    };

    template <typename TKey, typename TValue, template <typename, typename> class TListTemplate,
              EGettersPromotionPolicy Policy, typename... TArgs>
    class TThreadSafeCache {
        static_assert(Policy == EGettersPromotionPolicy::Unpromoted);

    public:
        // Shared by the cache and its readers; null when MakeValue gave nothing.
        using TPtr = std::shared_ptr<const TValue>;

        class ICallbacks {
        public:
            virtual ~ICallbacks() = default;
            // The key of the arguments; called before any lock is taken.
            virtual TKey MakeKey(TArgs... args) const = 0;
            // The value for a missing key, or null. Runs under the write lock.
            virtual THolder<TValue> MakeValue(TArgs... args) const = 0;
        };

        // The callbacks must outlive the cache. Throws when the lock cannot be made.
        TThreadSafeCache(const ICallbacks& callbacks, size_t maxSize) : Callbacks_(callbacks), List_(maxSize) {}

        TThreadSafeCache(const TThreadSafeCache&) = delete;
        TThreadSafeCache& operator=(const TThreadSafeCache&) = delete;

        // The stored value of the arguments' key, made and stored on a miss. An
        // exception of MakeValue passes through and leaves the cache unchanged.
        // The returned value stays valid after its entry is evicted.
        TPtr GetOrMake(TArgs... args) {
            TKey key = Callbacks_.MakeKey(args...);
            {
                TReadGuard guard(Lock_);
                const auto it = Index_.find(key);
                if (it != Index_.end()) {
                    return it->Value;
                }
            }
            // Another thread may insert the key between the two locks.
            TWriteGuard guard(Lock_);
            if (const auto it = Index_.find(key); it != Index_.end()) {
                return it->Value;
            }
            TPtr value = Callbacks_.MakeValue(args...);
            const auto inserted = Index_.emplace(std::move(key), value).first;
            try {
                List_.Insert(&*inserted);
            } catch (...) {
                Index_.erase(inserted);
                throw;
            }
            while (const TItem* evicted = List_.EvictIfFull()) {
                const auto it = Index_.find(evicted->Key);
                K_VERIFY(it != Index_.end() && &*it == evicted, "evicted item is not in the index");
                Index_.erase(it);
            }
            return value;
        }

    private:
        using TList = TListTemplate<TKey, TPtr>;
        using TItem = typename TList::TItem;

        // The index holds items and finds them by key.
        struct TItemHash {
            using is_transparent = void;
            size_t operator()(const TKey& key) const noexcept { return THash<TKey>()(key); }
            size_t operator()(const TItem& item) const noexcept { return (*this)(item.Key); }
        };
        struct TItemEqual {
            using is_transparent = void;
            static const TKey& KeyOf(const TKey& key) noexcept { return key; }
            static const TKey& KeyOf(const TItem& item) noexcept { return item.Key; }
            template <typename TLeft, typename TRight>
            bool operator()(const TLeft& left, const TRight& right) const noexcept {
                return KeyOf(left) == KeyOf(right);
            }
        };

        TRWLock Lock_;
        const ICallbacks& Callbacks_;
        std::unordered_set<TItem, TItemHash, TItemEqual> Index_;
        TList List_;
    };
}  // namespace NPrivate
