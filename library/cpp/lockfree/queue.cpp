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
    root->OwnsLists = true;
    FreeRecord(root);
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
        FreeRecord(head);
        head = next;
    }
    ReclaimEpoch_.fetch_add(1);
}

void TLockFreeQueueBase::FreeRecord(TRoot* record) noexcept {
    FreeList(record->RetiredList);
    if (record->OwnsLists) {
        FreeList(record->PushList);
        FreeList(record->PopList);
    }
    delete record;
}

void TLockFreeQueueBase::Release(TRoot* old, TNode* nodes) noexcept {
    TryReclaim();
    if (ActiveOps_.fetch_sub(1) == 1) {
        old->RetiredList = nodes;
        FreeRecord(old);
    } else {
        Retire(old, nodes);
    }
}

bool TLockFreeQueueBase::IsEmpty() const noexcept {
    // Counted, so that the record read cannot be freed meanwhile.
    ActiveOps_.fetch_add(1);
    const TRoot* root = Root_.load();
    const bool empty = !root->PushList && !root->PopList;
    ActiveOps_.fetch_sub(1);
    return empty;
}

void TLockFreeQueueBase::DropItems(void (*drop)(void* item) noexcept) noexcept {
    const TRoot* root = Root_.load();
    for (TNode* list : {root->PopList, root->PushList}) {
        for (TNode* node = list; node; node = node->Next.load(std::memory_order_relaxed)) {
            drop(node->Item);
        }
    }
}

void TLockFreeQueueBase::DequeueAllRaw(TPrepare prepare, TPut put, void* context) {
    TRoot* fresh = new TRoot();
    ActiveOps_.fetch_add(1);
    TRoot* cur = Root_.load();
    // What the last attempt counted. Nodes cannot be freed and reused while
    // this operation is counted, so a node seen again is the same node: a
    // retry counts only what was pushed since, and producers cannot starve it.
    const TNode* countedPop = nullptr;
    const TNode* countedPush = nullptr;
    size_t popCount = 0;
    size_t pushCount = 0;
    try {
        for (bool first = true;; first = false) {
            if (first || cur->PopList != countedPop) {
                popCount = 0;
                for (TNode* node = cur->PopList; node; node = node->Next.load(std::memory_order_relaxed)) {
                    ++popCount;
                }
                countedPop = cur->PopList;
            }
            size_t added = 0;
            bool met = false;
            for (TNode* node = cur->PushList; node; node = node->Next.load(std::memory_order_relaxed)) {
                if (!first && node == countedPush) {
                    met = true;
                    break;
                }
                ++added;
            }
            pushCount = met ? pushCount + added : added;
            countedPush = cur->PushList;
            // Room first: once the record is swapped out, nothing may fail.
            // An earlier attempt may have made room that is now too much.
            prepare(context, popCount + pushCount);
            if (popCount + pushCount == 0) {
                break;
            }
            if (Root_.compare_exchange_strong(cur, fresh)) {
                break;
            }
        }
    } catch (...) {
        delete fresh;
        ActiveOps_.fetch_sub(1);
        throw;
    }
    if (popCount + pushCount == 0) {
        delete fresh;
        TryReclaim();
        ActiveOps_.fetch_sub(1);
        return;
    }
    size_t index = 0;
    for (TNode* node = cur->PopList; node; node = node->Next.load(std::memory_order_relaxed)) {
        put(context, index++, node->Item);
    }
    // The push list runs newest first: its items fill the places from the end.
    index = popCount + pushCount;
    for (TNode* node = cur->PushList; node; node = node->Next.load(std::memory_order_relaxed)) {
        put(context, --index, node->Item);
    }
    // Readers that loaded `cur` may still walk both of its lists.
    cur->OwnsLists = true;
    Release(cur, nullptr);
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
