#pragma once

// TLockFreeQueue: an unbounded first-in-first-out queue of pointer-sized items
// that any number of threads may push to and pop from at once, without a lock.
//
//   TLockFreeQueue<TJob*> queue;
//   queue.Enqueue(job);                 // any thread
//   TJob* next;
//   while (queue.Dequeue(&next)) { ... }  // any thread
//
// Items are plain words (pointers, numbers), which the queue never releases,
// or owning references (TIntrusivePtr, THolder), which it holds while they
// are queued and releases when it is destroyed with them inside.
// TCountedLockFreeQueue also keeps the number of items.
//
// Every change publishes a new root record by compare-and-swap. Records and
// nodes that a concurrent operation may still read are retired, and freed by
// the operation that later finds itself the only one in progress.

#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>

#include "util/generic/ptr.h"
#include "util/generic/refcount.h"
#include "util/generic/vector.h"
#include "util/system/types.h"

class TLockFreeQueueBase {
public:
    struct TNode {
        std::atomic<TNode*> Next{nullptr};
        void* Item = nullptr;
    };

    TLockFreeQueueBase();
    TLockFreeQueueBase(const TLockFreeQueueBase&) = delete;
    TLockFreeQueueBase& operator=(const TLockFreeQueueBase&) = delete;
    // Frees the nodes and records; items still queued are not released.
    ~TLockFreeQueueBase();

    // Puts a chain of nodes, linked newest first from `first` to `last`, in
    // front of the queue: its items leave from the last node to the first.
    // The queue owns the nodes afterwards.
    void EnqueueNodes(TNode* first, TNode* last);
    void EnqueueRaw(void* item);
    // Takes the oldest item; false when the queue is empty.
    bool DequeueRaw(void** item);

    // Takes every item at once. `prepare` gets their number before anything
    // is taken (again with a new number when the queue changed meanwhile,
    // last with the number taken) and may throw, which leaves the queue as
    // it was; then `put` gets each item with its place, 0 for the oldest.
    using TPrepare = void (*)(void* context, size_t count);
    using TPut = void (*)(void* context, size_t index, void* item) noexcept;
    void DequeueAllRaw(TPrepare prepare, TPut put, void* context);

    // A snapshot: other threads may change it at once.
    bool IsEmpty() const noexcept;

protected:
    // Calls `drop` on every item still queued. Only for a destructor: no other
    // operation may run.
    void DropItems(void (*drop)(void* item) noexcept) noexcept;

private:
    struct TRoot {
        TNode* PushList = nullptr;     // newest first
        TNode* PopList = nullptr;      // oldest first
        TNode* RetiredList = nullptr;  // freed together with a retired record
        TRoot* NextRetired = nullptr;
        // Set on a record that a dequeue of everything took out: its own lists
        // go with it.
        bool OwnsLists = false;
    };

    void Release(TRoot* old, TNode* nodes) noexcept;
    void Retire(TRoot* old, TNode* nodes) noexcept;
    void TryReclaim() noexcept;
    static void FreeList(TNode* node) noexcept;
    static void FreeRecord(TRoot* record) noexcept;

    // Each shared word on its own cache line: producers and consumers do not
    // share lines.
    alignas(64) std::atomic<TRoot*> Root_;
    alignas(64) mutable std::atomic<ui64> ActiveOps_{0};
    alignas(64) std::atomic<ui64> ReclaimEpoch_{0};
    alignas(64) std::atomic<TRoot*> Retired_{nullptr};
};

// How an item type lies in a node's word. Plain words are copied and never
// released.
template <typename T>
struct TLockFreeQueueItem {
    static_assert(sizeof(T) <= sizeof(void*) && std::is_trivially_copyable_v<T>,
                  "items are pointer-sized words or owning references");
    static constexpr bool Owning = false;

    static void* ToRaw(T item) noexcept {
        void* raw = nullptr;
        std::memcpy(&raw, &item, sizeof(T));
        return raw;
    }
    static T FromRaw(void* raw) noexcept {
        T item;
        std::memcpy(&item, &raw, sizeof(T));
        return item;
    }
    static void Drop(void*) noexcept {}
};

// A counted reference: the queue holds it while the item is queued.
template <typename T>
struct TLockFreeQueueItem<TIntrusivePtr<T>> {
    static constexpr bool Owning = true;

    static void* ToRaw(TIntrusivePtr<T> item) noexcept { return item.Release(); }
    static TIntrusivePtr<T> FromRaw(void* raw) noexcept { return TIntrusivePtr<T>::Adopt(static_cast<T*>(raw)); }
    static void Drop(void* raw) noexcept { FromRaw(raw); }
};

// An owning holder: the queue owns the object while it is queued.
template <typename T>
struct TLockFreeQueueItem<THolder<T>> {
    static constexpr bool Owning = true;

    static void* ToRaw(THolder<T> item) noexcept { return item.release(); }
    static THolder<T> FromRaw(void* raw) noexcept { return THolder<T>(static_cast<T*>(raw)); }
    static void Drop(void* raw) noexcept { FromRaw(raw); }
};

template <typename T>
class TLockFreeQueue: private TLockFreeQueueBase {
    using TItem = TLockFreeQueueItem<T>;

public:
    TLockFreeQueue() = default;
    // Releases the owning references still queued.
    ~TLockFreeQueue() {
        if constexpr (TItem::Owning) {
            DropItems(&TItem::Drop);
        }
    }

    void Enqueue(T item) {
        void* raw = TItem::ToRaw(std::move(item));
        try {
            EnqueueRaw(raw);
        } catch (...) {
            TItem::Drop(raw);
            throw;
        }
    }

    // Moves the oldest item into *item; false, leaving it untouched, when
    // the queue is empty.
    bool Dequeue(T* item) {
        void* raw;
        if (!DequeueRaw(&raw)) {
            return false;
        }
        *item = TItem::FromRaw(raw);
        return true;
    }

    // Appends every queued item to *out, oldest first, taken at one instant;
    // returns how many. When *out cannot grow, throws and takes nothing.
    size_t DequeueAll(TVector<T>* out) {
        static_assert(std::is_nothrow_default_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);
        struct TContext {
            TVector<T>* Out;
            size_t Start;
            size_t Count = 0;
        } context{out, out->size()};
        DequeueAllRaw(
            [](void* ctx, size_t count) {
                auto& c = *static_cast<TContext*>(ctx);
                c.Out->resize(c.Start + count);
                c.Count = count;
            },
            [](void* ctx, size_t index, void* raw) noexcept {
                auto& c = *static_cast<TContext*>(ctx);
                (*c.Out)[c.Start + index] = TItem::FromRaw(raw);
            },
            &context);
        return context.Count;
    }

    using TLockFreeQueueBase::IsEmpty;
    using TLockFreeQueueBase::EnqueueNodes;
    using TLockFreeQueueBase::TNode;
};

// TLockFreeQueue with the number of items, readable at any time. It may
// briefly count an item that is being enqueued or dequeued, never one less
// than the queue holds.
template <typename T>
class TCountedLockFreeQueue {
public:
    void Enqueue(T item) {
        Count_.fetch_add(1);
        try {
            Queue_.Enqueue(std::move(item));
        } catch (...) {
            Count_.fetch_sub(1);
            throw;
        }
    }

    bool Dequeue(T* item) {
        if (!Queue_.Dequeue(item)) {
            return false;
        }
        Count_.fetch_sub(1);
        return true;
    }

    size_t DequeueAll(TVector<T>* out) {
        const size_t taken = Queue_.DequeueAll(out);
        Count_.fetch_sub(taken);
        return taken;
    }

    bool IsEmpty() const noexcept { return Queue_.IsEmpty(); }
    size_t Count() const noexcept { return Count_.load(); }

private:
    TLockFreeQueue<T> Queue_;
    alignas(64) std::atomic<size_t> Count_{0};
};
