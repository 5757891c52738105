#pragma once

// TIntrusiveQueue: a first-in-first-out queue of items that carry their own
// link, so that queueing allocates nothing. Any thread pushes with one
// compare-and-swap; the consumer takes everything pushed with one exchange
// and reverses it, so items leave in the order each producer pushed them.
//
//   struct TJob { TJob* Next = nullptr; };
//   TIntrusiveQueue<TJob, &TJob::Next> queue;
//   queue.Push(&job);                  // any thread
//   TJob* next;
//   while (queue.Pop(&next)) { ... }   // one consumer at a time
//
// An item is in at most one such queue at a time; the queue never owns it.

#include <atomic>

template <class T, auto Link>
class TIntrusiveQueue {
public:
    TIntrusiveQueue() noexcept = default;
    TIntrusiveQueue(const TIntrusiveQueue&) = delete;
    TIntrusiveQueue& operator=(const TIntrusiveQueue&) = delete;

    void Push(T* item) noexcept {
        item->*Link = Head_.load(std::memory_order_relaxed);
        while (!Head_.compare_exchange_weak(item->*Link, item, std::memory_order_seq_cst,
                                            std::memory_order_relaxed)) {
        }
    }

    // The oldest item; false when none is queued. Consumers must not overlap.
    bool Pop(T** item) noexcept {
        if (!Taken_) {
            T* stack = Head_.exchange(nullptr, std::memory_order_seq_cst);
            while (stack) {
                T* next = stack->*Link;
                stack->*Link = Taken_;
                Taken_ = stack;
                stack = next;
            }
            if (!Taken_) {
                return false;
            }
        }
        *item = Taken_;
        Taken_ = Taken_->*Link;
        return true;
    }

private:
    alignas(64) std::atomic<T*> Head_{nullptr};
    // Taken from the stack, oldest first; the consumer's alone.
    alignas(64) T* Taken_ = nullptr;
};
