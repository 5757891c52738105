#pragma once

// TLockFreeLifo: a last-in first-out stack without locks. Any thread may push
// and any thread may pop.
//
//   TLockFreeLifo<TTask*> finished;
//   copy thread: finished.Push(task);
//   worker:      TTask* task; while (finished.Pop(&task)) { ... }
//
// A popped node is freed at once when no other pop is running; otherwise it
// waits on a to-free list that the last popper frees. So no pop ever reads a
// freed node, and a node's address cannot come back while a pop still holds it.

#include <atomic>
#include <utility>

#include "util/system/types.h"

template <typename T>
class TLockFreeLifo {
public:
    TLockFreeLifo() noexcept = default;
    TLockFreeLifo(const TLockFreeLifo&) = delete;
    TLockFreeLifo& operator=(const TLockFreeLifo&) = delete;
    // Frees the stack's own nodes with the items still in them; no other
    // thread may use the stack any more.
    ~TLockFreeLifo() {
        FreeList(Head_.load());
        FreeList(ToFree_.load());
    }

    void Push(T item) {
        TNode* node = new TNode{std::move(item), Head_.load()};
        while (!Head_.compare_exchange_weak(node->Next, node)) {
        }
    }

    // Moves the last pushed item into *out; false when the stack is empty.
    bool Pop(T* out) {
        Poppers_.fetch_add(1);
        for (TNode* current = Head_.load(); current;) {
            // current is not freed while this pop runs, so its Next is readable.
            if (Head_.compare_exchange_strong(current, current->Next)) {
                *out = std::move(current->Value);
                Leave(current);
                return true;
            }
        }
        Leave(nullptr);
        return false;
    }

    // A snapshot; other threads may change it at once.
    bool IsEmpty() const noexcept { return !Head_.load(); }

private:
    struct TNode {
        T Value;
        TNode* Next;
    };

    static void FreeList(TNode* node) noexcept {
        while (node) {
            delete std::exchange(node, node->Next);
        }
    }

    // Ends a pop: frees what no running pop can still see.
    void Leave(TNode* popped) noexcept {
        // Alone: every node on the to-free list left the stack before any
        // pop that may start from now on, so the list can go.
        if (TNode* pending = ToFree_.load(); pending && Poppers_.load() == 1) {
            if (ToFree_.compare_exchange_strong(pending, nullptr)) {
                FreeList(pending);
            }
        }
        if (Poppers_.fetch_sub(1) == 1) {
            delete popped;
        } else if (popped) {
            popped->Next = ToFree_.load();
            while (!ToFree_.compare_exchange_weak(popped->Next, popped)) {
            }
        }
    }

    std::atomic<TNode*> Head_{nullptr};
    std::atomic<TNode*> ToFree_{nullptr};
    std::atomic<i64> Poppers_{0};
};
