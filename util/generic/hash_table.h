/*
 * Implements the chained table behind the hash containers. A key is hashed once, a Fibonacci
 * multiply spreads the hash, and its top bits pick the bucket; the chain is then searched by
 * comparing stored hashes before calling the equality. Each insert builds a node, finds its place
 * and hands it to Link, which doubles the buckets whenever the entry count would exceed the bucket
 * count. Iterators carry the node, its bucket and the array's end, so stepping needs no table
 * pointer. Buckets_, Shift_ and Size_ are the state that lookups read and that Rehash, Link, erase
 * and clear change.
 */
#pragma once

// THashTable: the chained hash table under THashMap, THashSet and
// THashMultiSet. Use those; this header holds what they share.
//
// Buckets are a power of two in number and hold singly linked chains of nodes
// that keep their full hash. Every empty table points at one static bucket
// array and allocates nothing. Equal keys of a multi table sit next to each
// other in one chain. Iteration goes bucket by bucket; erasing the entry an
// iterator has already stepped past leaves the iterator valid, and only
// inserting (which may rehash) moves entries between buckets.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <utility>

#include "util/system/types.h"

namespace NPrivate {
    // The full hash is kept in each node, so rehashing never calls the hasher again, and lookups
    // skip the equality call when the hashes differ.
    struct THashNodeBase {
        THashNodeBase* Next = nullptr;
        size_t Hash = 0;
    };

    // The buckets of every empty table; never written.
    extern THashNodeBase* const EmptyHashBuckets[2];

    // The constructor forwards its arguments straight to the value, so a pair can be built in
    // place with piecewise_construct.
    template <typename TValue>
    struct THashNode: THashNodeBase {
        template <typename... TArgs>
        explicit THashNode(TArgs&&... args) : Value(std::forward<TArgs>(args)...) {}

        TValue Value;
    };

    // Both the hasher and key_equal must declare is_transparent before find, contains, count,
    // equal_range and erase accept other key types; one of them alone is not enough.
    template <typename THasher, typename TEqual>
    concept CTransparent = requires {
        typename THasher::is_transparent;
        typename TEqual::is_transparent;
    };

    // TKeyOf::Get(value) gives the key of a stored value.
    template <typename TValue, typename TKey, typename TKeyOf, typename THasher, typename TEqual, bool Multi>
    class THashTable {
        using TNode = THashNode<TValue>;
        using TBase = THashNodeBase;

        // Holds the current node, its bucket and one past the last bucket; a null node is the end,
        // whatever the other two hold.
        template <bool Const>
        class TIterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = TValue;
            using difference_type = std::ptrdiff_t;
            using pointer = std::conditional_t<Const, const TValue*, TValue*>;
            using reference = std::conditional_t<Const, const TValue&, TValue&>;

            TIterator() noexcept = default;
            // A mutable iterator converts to a constant one.
            template <bool OtherConst, typename = std::enable_if_t<Const && !OtherConst>>
            TIterator(const TIterator<OtherConst>& other) noexcept
                : Node_(other.Node_), Bucket_(other.Bucket_), End_(other.End_) {}

            // Valid only on a non-end iterator: the base node is cast to the full node type to
            // reach its value.
            reference operator*() const noexcept { return static_cast<TNode*>(Node_)->Value; }
            pointer operator->() const noexcept { return &static_cast<TNode*>(Node_)->Value; }

            // Steps along the chain, and at its end scans the following buckets for the first
            // non-empty one; past the last bucket it leaves a null node. For example, at the tail
            // of bucket 2, with buckets 3 and 4 empty and bucket 5 filled, it lands on the head of
            // bucket 5.
            TIterator& operator++() noexcept {
                Node_ = Node_->Next;
                if (!Node_) {
                    while (++Bucket_ != End_ && !*Bucket_) {
                    }
                    Node_ = Bucket_ != End_ ? *Bucket_ : nullptr;
                }
                return *this;
            }
            TIterator operator++(int) noexcept {
                TIterator old = *this;
                ++*this;
                return old;
            }

            // Compares nodes only, so an iterator that ran off the last bucket equals a
            // default-built end(), although its bucket pointers differ.
            friend bool operator==(const TIterator& left, const TIterator& right) noexcept {
                return left.Node_ == right.Node_;
            }

        private:
            friend class THashTable;
            template <bool>
            friend class TIterator;

            // Only the table builds positioned iterators, since only it knows which bucket a node
            // sits in.
            TIterator(TBase* node, TBase* const* bucket, TBase* const* end) noexcept
                : Node_(node), Bucket_(bucket), End_(end) {}

            TBase* Node_ = nullptr;
            TBase* const* Bucket_ = nullptr;
            TBase* const* End_ = nullptr;
        };

    public:
        using key_type = TKey;
        using value_type = TValue;
        using size_type = size_t;
        using difference_type = std::ptrdiff_t;
        using hasher = THasher;
        using key_equal = TEqual;
        using reference = TValue&;
        using const_reference = const TValue&;
        using iterator = TIterator<false>;
        using const_iterator = TIterator<true>;

        // Allocates nothing: the member initializers point at the shared empty buckets.
        THashTable() noexcept = default;
        explicit THashTable(size_t expected) { reserve(expected); }
        // Inserts the values one by one, so a unique table keeps the first of any duplicate keys,
        // and the table grows as it fills.
        THashTable(std::initializer_list<TValue> values) {
            for (const TValue& value : values) {
                insert(value);
            }
        }
        // Copies every entry; each bucket keeps its order.
        THashTable(const THashTable& other) : Hasher_(other.Hasher_), Equal_(other.Equal_) { CopyFrom(other); }
        // Starts empty and then swaps, so the source is left as an empty table on the shared
        // buckets and can still be used.
        THashTable(THashTable&& other) noexcept : THashTable() { swap(other); }
        // Copies into a temporary first, so a throwing copy leaves this table unchanged; the swap
        // then hands the old entries to the temporary to free.
        THashTable& operator=(const THashTable& other) {
            if (this != &other) {
                THashTable copy(other);
                swap(copy);
            }
            return *this;
        }
        // The source is emptied into a temporary, and this table's old entries are freed with that
        // temporary.
        THashTable& operator=(THashTable&& other) noexcept {
            THashTable moved(std::move(other));
            swap(moved);
            return *this;
        }
        ~THashTable() { Destroy(); }

        // Only pointers, counts and functors are exchanged; no node is copied or freed.
        void swap(THashTable& other) noexcept {
            std::swap(Buckets_, other.Buckets_);
            std::swap(Shift_, other.Shift_);
            std::swap(Size_, other.Size_);
            std::swap(Hasher_, other.Hasher_);
            std::swap(Equal_, other.Equal_);
        }

        size_t size() const noexcept { return Size_; }
        bool empty() const noexcept { return Size_ == 0; }
        size_t bucket_count() const noexcept { return BucketCount(); }
        hasher hash_function() const { return Hasher_; }
        key_equal key_eq() const { return Equal_; }

        iterator begin() noexcept { return First<false>(); }
        // A default iterator, with null node and null bucket pointers; see operator== for why it
        // still matches an iterator that ran off the end.
        iterator end() noexcept { return iterator(); }
        const_iterator begin() const noexcept { return First<true>(); }
        const_iterator end() const noexcept { return const_iterator(); }
        const_iterator cbegin() const noexcept { return begin(); }
        const_iterator cend() const noexcept { return end(); }

        // Frees every entry and goes back to the shared empty buckets.
        void clear() noexcept {
            // Destroy leaves Buckets_ pointing at the freed array, so the three members must be
            // reset before any other use.
            Destroy();
            Buckets_ = EmptyBuckets();
            Shift_ = EmptyShift;
            Size_ = 0;
        }

        // Makes room for `count` entries without a later rehash.
        void reserve(size_t count) {
            // Without this, a count of zero would still allocate eight buckets below.
            if (!count) {
                return;
            }
            // Rounds up to a power of two, at least 8. A count of 20 gives 32, and Link grows only
            // when a 33rd entry comes, so 32 entries fit.
            size_t buckets = MinBuckets;
            while (buckets < count) {
                buckets *= 2;
            }
            // Never shrinks: a request at or below the current bucket count does nothing, but a
            // table still on the empty array gets its first real one.
            if (buckets > BucketCount() || IsEmptyBuckets()) {
                Rehash(buckets);
            }
        }

        // Lookup by key; with a transparent hasher and key_equal also by any
        // key type they accept.
        iterator find(const TKey& key) { return Find<false>(key); }
        const_iterator find(const TKey& key) const { return Find<true>(key); }
        template <typename K>
            requires CTransparent<THasher, TEqual>
        iterator find(const K& key) {
            return Find<false>(key);
        }
        template <typename K>
            requires CTransparent<THasher, TEqual>
        const_iterator find(const K& key) const {
            return Find<true>(key);
        }

        bool contains(const TKey& key) const { return Find<true>(key) != end(); }
        template <typename K>
            requires CTransparent<THasher, TEqual>
        bool contains(const K& key) const {
            return Find<true>(key) != end();
        }

        // The entries equal to the key, one after the other.
        std::pair<iterator, iterator> equal_range(const TKey& key) { return EqualRange<false>(key); }
        std::pair<const_iterator, const_iterator> equal_range(const TKey& key) const { return EqualRange<true>(key); }
        template <typename K>
            requires CTransparent<THasher, TEqual>
        std::pair<iterator, iterator> equal_range(const K& key) {
            return EqualRange<false>(key);
        }
        template <typename K>
            requires CTransparent<THasher, TEqual>
        std::pair<const_iterator, const_iterator> equal_range(const K& key) const {
            return EqualRange<true>(key);
        }

        // 0 or 1 in a unique table; in a multi table, the length of the run of equal keys.
        size_t count(const TKey& key) const { return Count(key); }
        template <typename K>
            requires CTransparent<THasher, TEqual>
        size_t count(const K& key) const {
            return Count(key);
        }

        // Unique tables: inserts unless an equal key is there; the bool says
        // whether it inserted. Multi tables always insert, next to equal keys.
        auto insert(const TValue& value) { return emplace(value); }
        auto insert(TValue&& value) { return emplace(std::move(value)); }

        // Builds the node before hashing, because the key exists only inside the value. A unique
        // table that already has the key frees the new node again and returns the existing entry;
        // EmplaceIfMissing avoids that build.
        template <typename... TArgs>
        auto emplace(TArgs&&... args) {
            TNode* node = new TNode(std::forward<TArgs>(args)...);
            node->Hash = Hasher_(TKeyOf::Get(node->Value));
            if constexpr (Multi) {
                // Multi tables link after the first equal entry of the chain, or at the head of
                // the bucket when there is none, so equal keys stay side by side.
                return Link(node, FindIn(*BucketOf(node->Hash), TKeyOf::Get(node->Value), node->Hash));
            } else {
                TBase** bucket = BucketOf(node->Hash);
                if (TBase* found = FindIn(*bucket, TKeyOf::Get(node->Value), node->Hash)) {
                    delete node;
                    return std::pair<iterator, bool>(iterator(found, bucket, End()), false);
                }
                return std::pair<iterator, bool>(Link(node, nullptr), true);
            }
        }

        // Unique tables: when no entry has the key, builds one from `nodeArgs`,
        // which must give that key; the bool says whether it built one.
        template <typename K, typename... TArgs>
            requires(!Multi)
        std::pair<iterator, bool> EmplaceIfMissing(const K& key, TArgs&&... nodeArgs) {
            // The stored hash comes from `key`, not from the built node. If nodeArgs built a
            // different key, lookups of that key would search another chain.
            const size_t hash = Hasher_(key);
            TBase** bucket = BucketOf(hash);
            if (TBase* found = FindIn(*bucket, key, hash)) {
                return {iterator(found, bucket, End()), false};
            }
            TNode* node = new TNode(std::forward<TArgs>(nodeArgs)...);
            node->Hash = hash;
            return {Link(node, nullptr), true};
        }

        // Removes the entry and returns the one after it.
        iterator erase(const_iterator pos) noexcept {
            // Steps to the next entry while the node still exists, since ++ reads its Next
            // pointer.
            iterator next(pos.Node_, pos.Bucket_, pos.End_);
            ++next;
            // Singly linked chains have no back pointer, so this walks from the bucket head to the
            // link that points at the node. The bucket pointer comes from the iterator, so it must
            // be one the table handed out since its last rehash.
            TBase** link = const_cast<TBase**>(pos.Bucket_);
            while (*link != pos.Node_) {
                link = &(*link)->Next;
            }
            *link = pos.Node_->Next;
            delete static_cast<TNode*>(pos.Node_);
            --Size_;
            return next;
        }
        iterator erase(iterator pos) noexcept { return erase(const_iterator(pos)); }
        // Removes every entry equal to the key; returns how many.
        size_t erase(const TKey& key) { return EraseKey(key); }
        template <typename K>
            requires CTransparent<THasher, TEqual>
        size_t erase(const K& key) {
            return EraseKey(key);
        }

    private:
        // The const lookup also serves the mutable overloads, because BucketOf gives a writable
        // bucket pointer even from a const table.
        template <bool Const, typename K>
        TIterator<Const> Find(const K& key) const {
            const size_t hash = Hasher_(key);
            TBase** bucket = BucketOf(hash);
            TBase* node = FindIn(*bucket, key, hash);
            return node ? TIterator<Const>(node, bucket, End()) : TIterator<Const>();
        }

        // In a unique table the do-while runs once, because Multi is false, so the range is the
        // found entry alone. In a multi table it keeps stepping while the next node has the same
        // hash and an equal key. A miss gives two end iterators. Example: a chain holding a, a, b
        // searched for a gives [first a, b).
        template <bool Const, typename K>
        std::pair<TIterator<Const>, TIterator<Const>> EqualRange(const K& key) const {
            const TIterator<Const> first = Find<Const>(key);
            TIterator<Const> last = first;
            if (last != TIterator<Const>()) {
                do {
                    ++last;
                } while (Multi && last.Node_ && last.Node_->Hash == first.Node_->Hash &&
                         Equal_(TKeyOf::Get(*last), key));
            }
            return {first, last};
        }

        template <typename K>
        size_t Count(const K& key) const {
            const auto range = EqualRange<true>(key);
            // Walks the range, so a multi count costs one step per equal entry.
            return static_cast<size_t>(std::distance(range.first, range.second));
        }

        // range.second is a node outside the run, so erasing the entries before it leaves it
        // valid; each erase returns the following entry until the two meet.
        template <typename K>
        size_t EraseKey(const K& key) {
            auto range = EqualRange<false>(key);
            size_t removed = 0;
            while (range.first != range.second) {
                range.first = erase(range.first);
                ++removed;
            }
            return removed;
        }

        // The first real array has 8 buckets.
        static constexpr size_t MinBuckets = 8;
        // The empty array has two buckets; index = (hash * Fibonacci) >> Shift_.
        static constexpr int EmptyShift = 63;
        static constexpr ui64 Fibonacci = 0x9E3779B97F4A7C15ULL;

        static TBase** EmptyBuckets() noexcept { return const_cast<TBase**>(EmptyHashBuckets); }
        bool IsEmptyBuckets() const noexcept { return Buckets_ == EmptyBuckets(); }
        // Shift 63 gives 2 buckets and shift 61 gives 8, so the count is always a power of two.
        size_t BucketCount() const noexcept { return size_t(1) << (64 - Shift_); }
        TBase** End() const noexcept { return Buckets_ + BucketCount(); }
        // Multiplies modulo 2^64 and keeps the top 64 minus Shift_ bits, so every index is below
        // BucketCount(). With 8 buckets Shift_ is 61, and the index is the product's top 3 bits,
        // from 0 to 7.
        TBase** BucketOf(size_t hash) const noexcept {
            return Buckets_ + ((static_cast<ui64>(hash) * Fibonacci) >> Shift_);
        }

        // Compares the stored hash first and calls the equality only on a match; it returns the
        // first equal node in chain order, or null.
        template <typename K>
        TBase* FindIn(TBase* node, const K& key, size_t hash) const {
            for (; node; node = node->Next) {
                if (node->Hash == hash && Equal_(TKeyOf::Get(static_cast<TNode*>(node)->Value), key)) {
                    return node;
                }
            }
            return nullptr;
        }

        // Scans from bucket 0 to the first non-empty one; an empty table gives end().
        template <bool Const>
        TIterator<Const> First() const noexcept {
            TBase** bucket = Buckets_;
            TBase** end = End();
            while (bucket != end && !*bucket) {
                ++bucket;
            }
            return bucket != end ? TIterator<Const>(*bucket, bucket, end) : TIterator<Const>();
        }

        // Links a built node (its hash set) after `after`, or at the head of its
        // bucket; grows the table first when it is full. Frees the node when
        // growing fails.
        iterator Link(TNode* node, TBase* after) {
            // Grows when the new entry would make the count exceed the bucket count: 8 buckets
            // hold 8 entries, and the 9th doubles them to 16. A table on the shared empty array
            // gets its first 8 buckets here.
            if (Size_ + 1 > BucketCount() || IsEmptyBuckets()) {
                // The node is not linked yet and its builder keeps no other pointer to it, so it
                // is freed here before the error goes on.
                try {
                    Rehash(IsEmptyBuckets() ? MinBuckets : BucketCount() * 2);
                } catch (...) {
                    delete node;
                    throw;
                }
                // Rehash reorders chains, so a multi insert looks again for the first equal entry
                // in the rebuilt chain and links after that one.
                if (after) {
                    after = FindIn(*BucketOf(node->Hash), TKeyOf::Get(node->Value), node->Hash);
                }
            }
            TBase** bucket = BucketOf(node->Hash);
            // Links right after `after`, inside the run of equal keys, or else at the head of the
            // bucket.
            TBase** link = after ? &after->Next : bucket;
            node->Next = *link;
            *link = node;
            ++Size_;
            // End() is read after any rehash, so the iterator matches the current array.
            return iterator(node, bucket, End());
        }

        // Allocates the zeroed new array before changing any member, so a failed allocation leaves
        // the table as it was.
        void Rehash(size_t buckets) {
            TBase** fresh = new TBase*[buckets]();
            int shift = 64;
            // Shift is 64 minus the base-2 log of the count: 8 buckets give 61 and 16 give 60. The
            // loop assumes a power of two, which every caller passes.
            for (size_t n = buckets; n > 1; n /= 2) {
                --shift;
            }
            // The old end must be taken before Buckets_ and Shift_ change, since End() derives
            // from them.
            TBase** old = Buckets_;
            TBase** oldEnd = End();
            Buckets_ = fresh;
            Shift_ = shift;
            // Nodes move in chain order, each to the head of its new bucket: a
            // run of equal keys stays one run.
            for (TBase** bucket = old; bucket != oldEnd; ++bucket) {
                // Next is saved before relinking, because pushing the node onto its new bucket
                // overwrites it. Each node goes to the head, so a run of equal keys arrives
                // reversed but unbroken.
                for (TBase* node = *bucket; node;) {
                    TBase* next = node->Next;
                    TBase** target = BucketOf(node->Hash);
                    node->Next = *target;
                    *target = node;
                    node = next;
                }
            }
            // The shared empty array is static and is never freed.
            if (old != EmptyBuckets()) {
                delete[] old;
            }
        }

        // Keeps the source's shift and copies the stored hashes, so every entry lands at the same
        // bucket index without calling the hasher. Appending at each chain's tail keeps the order.
        void CopyFrom(const THashTable& other) {
            if (other.IsEmptyBuckets()) {
                return;
            }
            // Zeroed so that, if a copy throws midway, every bucket not yet filled reads as empty
            // when clear() runs.
            Buckets_ = new TBase*[other.BucketCount()]();
            Shift_ = other.Shift_;
            try {
                for (size_t i = 0; i < other.BucketCount(); ++i) {
                    TBase** tail = &Buckets_[i];
                    for (TBase* node = other.Buckets_[i]; node; node = node->Next) {
                        TNode* copy = new TNode(static_cast<TNode*>(node)->Value);
                        copy->Hash = node->Hash;
                        *tail = copy;
                        tail = &copy->Next;
                        ++Size_;
                    }
                }
            } catch (...) {
                // Frees the copies linked so far and the new array, and puts this table back on
                // the empty buckets before rethrowing.
                clear();
                throw;
            }
        }

        // Frees every node and the array but leaves Buckets_ pointing at the freed array; the
        // destructor and clear() call it, and clear() resets the members afterwards.
        void Destroy() noexcept {
            if (IsEmptyBuckets()) {
                return;
            }
            for (TBase** bucket = Buckets_; bucket != End(); ++bucket) {
                for (TBase* node = *bucket; node;) {
                    TBase* next = node->Next;
                    delete static_cast<TNode*>(node);
                    node = next;
                }
            }
            delete[] Buckets_;
        }

        // Starts on the shared empty array; the table never holds null here.
        TBase** Buckets_ = EmptyBuckets();
        // 64 minus the base-2 log of the bucket count.
        int Shift_ = EmptyShift;
        // The number of linked entries; Link compares it with the bucket count to decide when to
        // grow.
        size_t Size_ = 0;
        // Takes no space when the hasher or equality type is empty.
        [[no_unique_address]] THasher Hasher_;
        [[no_unique_address]] TEqual Equal_;
    };
}  // namespace NPrivate
