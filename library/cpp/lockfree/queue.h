#pragma once

// TLockFreeQueue: an unbounded first-in-first-out queue of pointer-sized items
// that any number of threads may push to and pop from at once, without a lock.
//
//   TLockFreeQueue<TJob*> queue;
//   queue.Enqueue(job);                 // any thread
//   TJob* next;
//   while (queue.Dequeue(&next)) { ... }  // any thread
//
// Every change publishes a new root record by compare-and-swap. Records and
// nodes that a concurrent operation may still read are retired, and freed by
// the operation that later finds itself the only one in progress.

#include <atomic>
#include <cstring>
#include <type_traits>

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

private:
    struct TRoot {
        TNode* PushList = nullptr;     // newest first
        TNode* PopList = nullptr;      // oldest first
        TNode* RetiredList = nullptr;  // freed together with a retired record
        TRoot* NextRetired = nullptr;
    };

    void Release(TRoot* old, TNode* nodes) noexcept;
    void Retire(TRoot* old, TNode* nodes) noexcept;
    void TryReclaim() noexcept;
    static void FreeList(TNode* node) noexcept;

    // Each shared word on its own cache line: producers and consumers do not
    // share lines.
    alignas(64) std::atomic<TRoot*> Root_;
    alignas(64) std::atomic<ui64> ActiveOps_{0};
    alignas(64) std::atomic<ui64> ReclaimEpoch_{0};
    alignas(64) std::atomic<TRoot*> Retired_{nullptr};
};

template <typename T>
class TLockFreeQueue: private TLockFreeQueueBase {
    static_assert(sizeof(T) <= sizeof(void*) && std::is_trivially_copyable_v<T>,
                  "items are stored in one pointer-sized word");

public:
    void Enqueue(T item) {
        void* raw = nullptr;
        std::memcpy(&raw, &item, sizeof(T));
        EnqueueRaw(raw);
    }

    bool Dequeue(T* item) {
        void* raw;
        if (!DequeueRaw(&raw)) {
            return false;
        }
        std::memcpy(item, &raw, sizeof(T));
        return true;
    }

    using TLockFreeQueueBase::EnqueueNodes;
    using TLockFreeQueueBase::TNode;
};
