#pragma once

// A queue with many producers and one consumer coroutine that sleeps on an
// eventfd while the queue is empty. A push makes at most one system call, and
// only when the consumer is about to sleep or sleeping.
//
//   NKiv::TOneConsumerPipeQueue<TJob> queue;
//   queue.Push(job);                       // any thread
//   TJob* next;
//   while (queue.Pop(cont, next)) { ... }  // the consumer coroutine

#include <atomic>

#include "library/cpp/lockfree/queue.h"
#include "util/system/types.h"

class TCont;

namespace NKiv {
    namespace NPrivate {
        // An eventfd counting from 0, non-blocking, one unit per read; throws
        // TFileError "failed to create a eventfd".
        int MakePipeQueueEventFd();
        void ClosePipeQueueEventFd(int fd) noexcept;
        // Adds one unit.
        void WakePipeQueue(int fd) noexcept;
        // Takes one unit, suspending `cont` while there is none; false when the
        // read was cancelled or failed.
        bool SleepOnPipeQueue(TCont* cont, int fd) noexcept;
    }  // namespace NPrivate

    template <typename T>
    class TOneConsumerPipeQueue {
    public:
        TOneConsumerPipeQueue() : EventFd_(NPrivate::MakePipeQueueEventFd()) {}
        TOneConsumerPipeQueue(const TOneConsumerPipeQueue&) = delete;
        TOneConsumerPipeQueue& operator=(const TOneConsumerPipeQueue&) = delete;
        // Closes the eventfd; items still queued are not released.
        ~TOneConsumerPipeQueue() { NPrivate::ClosePipeQueueEventFd(EventFd_); }

        // Any thread. Wakes the consumer only when it is not already running.
        void Push(T* item) {
            Queue_.Enqueue(item);
            Pending_.store(1, std::memory_order_seq_cst);
            ui64 sleeping = 0;
            if (Awake_.compare_exchange_strong(sleeping, 1, std::memory_order_seq_cst)) {
                NPrivate::WakePipeQueue(EventFd_);
            }
        }

        // Takes the oldest item without waiting; false when there is none.
        bool Pop(T*& item) noexcept { return Queue_.Dequeue(&item); }

        // The consumer: takes the oldest item, sleeping in coroutine `cont`
        // while the queue is empty. False when the sleep was cancelled or failed.
        bool Pop(TCont* cont, T*& item) noexcept {
            while (!Queue_.Dequeue(&item)) {
                // Awake goes down before Pending is read: a push racing with
                // the sleep either leaves Pending set or writes the eventfd.
                Awake_.store(0, std::memory_order_seq_cst);
                ui64 pending = 1;
                if (!Pending_.compare_exchange_strong(pending, 0, std::memory_order_seq_cst) &&
                    !NPrivate::SleepOnPipeQueue(cont, EventFd_)) {
                    return false;
                }
                Awake_.store(1, std::memory_order_seq_cst);
            }
            return true;
        }

    private:
        TLockFreeQueue<T*> Queue_;
        const int EventFd_;
        alignas(64) std::atomic<ui64> Awake_{0};
        alignas(64) std::atomic<ui64> Pending_{0};
    };

    // The same queue owning its items: destroying it deletes those still queued.
    template <typename T>
    class TAutoOneConsumerPipeQueue: public TOneConsumerPipeQueue<T> {
    public:
        ~TAutoOneConsumerPipeQueue() {
            T* item = nullptr;
            while (this->Pop(item)) {
                delete item;
            }
        }
    };
}  // namespace NKiv
