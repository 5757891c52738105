#include "library/cpp/lockfree/queue.h"

TLockFreeQueueBase::TLockFreeQueueBase()
    : Root_(new TRoot())
{
}

TLockFreeQueueBase::~TLockFreeQueueBase() {
    ActiveOps_.fetch_add(1);
    TryReclaim();
    ActiveOps_.fetch_sub(1);
    TRoot* root = Root_.load();
    FreeList(root->PushList);
    FreeList(root->PopList);
    delete root;
}

void TLockFreeQueueBase::FreeList(TNode* node) noexcept {
    while (node) {
        TNode* next = node->Next.load(std::memory_order_relaxed);
        delete node;
        node = next;
    }
}

void TLockFreeQueueBase::Retire(TRoot* old, TNode* nodes) noexcept {
    old->RetiredList = nodes;
    TRoot* head = Retired_.load();
    do {
        old->NextRetired = head;
    } while (!Retired_.compare_exchange_weak(head, old));
}

void TLockFreeQueueBase::TryReclaim() noexcept {
    const ui64 epoch = ReclaimEpoch_.load();
    TRoot* head = Retired_.load();
    if (!head) {
        return;
    }
    // Only an operation that is alone may free what others could have read.
    if (ActiveOps_.load() != 1 || ReclaimEpoch_.load() != epoch || !Retired_.compare_exchange_strong(head, nullptr)) {
        return;
    }
    while (head) {
        TRoot* next = head->NextRetired;
        FreeList(head->RetiredList);
        delete head;
        head = next;
    }
    ReclaimEpoch_.fetch_add(1);
}

void TLockFreeQueueBase::Release(TRoot* old, TNode* nodes) noexcept {
    TryReclaim();
    if (ActiveOps_.fetch_sub(1) == 1) {
        FreeList(nodes);
        delete old;
    } else {
        Retire(old, nodes);
    }
}

void TLockFreeQueueBase::EnqueueNodes(TNode* first, TNode* last) {
    TRoot* fresh = new TRoot();
    ActiveOps_.fetch_add(1);
    fresh->PushList = first;
    TRoot* cur = Root_.load();
    do {
        last->Next.store(cur->PushList, std::memory_order_relaxed);
        fresh->PopList = cur->PopList;
    } while (!Root_.compare_exchange_weak(cur, fresh));
    Release(cur, nullptr);
}

void TLockFreeQueueBase::EnqueueRaw(void* item) {
    TNode* node = new TNode();
    node->Item = item;
    try {
        EnqueueNodes(node, node);
    } catch (...) {
        delete node;
        throw;
    }
}

namespace {
    // A reversed copy of a push list: oldest first. Kept across a failed
    // publication, so a retry copies only what was pushed since.
    struct TCopy {
        TLockFreeQueueBase::TNode* Head = nullptr;
        TLockFreeQueueBase::TNode* Tail = nullptr;
        TLockFreeQueueBase::TNode* From = nullptr;  // the push node the copy started from

        void Free() noexcept {
            while (Head) {
                TLockFreeQueueBase::TNode* next = Head->Next.load(std::memory_order_relaxed);
                delete Head;
                Head = next;
            }
            Tail = From = nullptr;
        }
    };

    // Copies `push` reversed, reusing `saved` when the walk meets its start.
    // On return `saved` is empty and `out` holds the whole copy.
    void ReversedCopy(TLockFreeQueueBase::TNode* push, TCopy& saved, TCopy& out) {
        using TNode = TLockFreeQueueBase::TNode;
        TNode* head = nullptr;
        TNode* tail = nullptr;
        bool met = false;
        try {
            for (TNode* node = push; node; node = node->Next.load(std::memory_order_relaxed)) {
                if (saved.Head && node == saved.From) {
                    met = true;
                    break;
                }
                TNode* copy = new TNode();
                copy->Item = node->Item;
                copy->Next.store(head, std::memory_order_relaxed);
                head = copy;
                if (!tail) {
                    tail = copy;
                }
            }
        } catch (...) {
            TCopy partial{head, tail, nullptr};
            partial.Free();
            throw;
        }
        out.From = push;
        if (met) {
            saved.Tail->Next.store(head, std::memory_order_relaxed);
            out.Head = saved.Head;
            out.Tail = tail ? tail : saved.Tail;
            saved = TCopy();
        } else {
            saved.Free();
            out.Head = head;
            out.Tail = tail;
        }
    }
}  // namespace

bool TLockFreeQueueBase::DequeueRaw(void** item) {
    ActiveOps_.fetch_add(1);
    TRoot* cur = Root_.load();
    TRoot* spare = nullptr;
    TCopy saved;
    try {
        for (;;) {
            if (TNode* first = cur->PopList) {
                TRoot* next = spare ? spare : new TRoot();
                spare = nullptr;
                next->PushList = cur->PushList;
                next->PopList = first->Next.load(std::memory_order_relaxed);
                if (Root_.compare_exchange_strong(cur, next)) {
                    *item = first->Item;
                    first->Next.store(nullptr, std::memory_order_relaxed);
                    Release(cur, first);
                    saved.Free();
                    return true;
                }
                spare = next;
                continue;
            }
            if (!cur->PushList) {
                delete spare;
                TryReclaim();
                ActiveOps_.fetch_sub(1);
                saved.Free();
                return false;
            }
            TRoot* next = spare ? spare : new TRoot();
            spare = nullptr;
            next->PushList = nullptr;
            TCopy copy;
            try {
                ReversedCopy(cur->PushList, saved, copy);
            } catch (...) {
                spare = next;
                throw;
            }
            next->PopList = copy.Head;
            if (Root_.compare_exchange_strong(cur, next)) {
                // Readers that loaded `cur` may still walk its push list.
                Retire(cur, cur->PushList);
                cur = next;
            } else {
                next->PopList = nullptr;
                spare = next;
                saved = copy;
            }
        }
    } catch (...) {
        delete spare;
        saved.Free();
        ActiveOps_.fetch_sub(1);
        throw;
    }
}
