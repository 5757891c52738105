#pragma once

// TIntrusiveList: a doubly linked list whose items embed their links, so
// putting an item on a list or taking it off allocates nothing. An item is on
// at most one list per tag at a time; a destroyed item leaves its list.
//
//   struct TTask: TIntrusiveListItem<TTask> { ... };
//   TIntrusiveList<TTask> ready;
//   ready.PushBack(&task);
//   TTask* first = ready.Front();
//   task.Unlink();

struct TIntrusiveListDefaultTag {};

template <class T, class Tag = TIntrusiveListDefaultTag>
class TIntrusiveListItem {
public:
    TIntrusiveListItem() noexcept
        : Prev_(this)
        , Next_(this)
    {
    }
    TIntrusiveListItem(const TIntrusiveListItem&) = delete;
    TIntrusiveListItem& operator=(const TIntrusiveListItem&) = delete;
    ~TIntrusiveListItem() { Unlink(); }

    bool Empty() const noexcept { return Next_ == this; }

    // Leaves the list it is on, if any.
    void Unlink() noexcept {
        Prev_->Next_ = Next_;
        Next_->Prev_ = Prev_;
        Prev_ = Next_ = this;
    }

    // Puts this item, which must be on no list, right before `before`.
    void LinkBefore(TIntrusiveListItem* before) noexcept {
        Prev_ = before->Prev_;
        Next_ = before;
        Prev_->Next_ = this;
        before->Prev_ = this;
    }

    TIntrusiveListItem* Next() const noexcept { return Next_; }
    TIntrusiveListItem* Prev() const noexcept { return Prev_; }

    T* Node() noexcept { return static_cast<T*>(this); }

private:
    template <class, class>
    friend class TIntrusiveList;

    TIntrusiveListItem* Prev_;
    TIntrusiveListItem* Next_;
};

template <class T, class Tag = TIntrusiveListDefaultTag>
class TIntrusiveList {
public:
    using TItem = TIntrusiveListItem<T, Tag>;

    TIntrusiveList() noexcept = default;
    TIntrusiveList(const TIntrusiveList&) = delete;
    TIntrusiveList& operator=(const TIntrusiveList&) = delete;
    // Items still on the list are let go, not destroyed.
    ~TIntrusiveList() { Clear(); }

    bool Empty() const noexcept { return End_.Empty(); }

    void PushBack(T* item) noexcept { static_cast<TItem*>(item)->LinkBefore(&End_); }
    void PushFront(T* item) noexcept { static_cast<TItem*>(item)->LinkBefore(End_.Next_); }

    T* Front() noexcept { return Empty() ? nullptr : End_.Next_->Node(); }
    T* Back() noexcept { return Empty() ? nullptr : End_.Prev_->Node(); }

    T* PopFront() noexcept {
        T* item = Front();
        if (item) {
            static_cast<TItem*>(item)->Unlink();
        }
        return item;
    }

    // Moves every item of `other` to the end of this list.
    void Append(TIntrusiveList& other) noexcept {
        if (other.Empty()) {
            return;
        }
        TItem* first = other.End_.Next_;
        TItem* last = other.End_.Prev_;
        other.End_.Prev_ = other.End_.Next_ = &other.End_;
        first->Prev_ = End_.Prev_;
        End_.Prev_->Next_ = first;
        last->Next_ = &End_;
        End_.Prev_ = last;
    }

    void Clear() noexcept {
        while (!Empty()) {
            End_.Next_->Unlink();
        }
    }

    // The item after `item`, or null at the end.
    T* Next(T* item) noexcept {
        TItem* next = static_cast<TItem*>(item)->Next_;
        return next == &End_ ? nullptr : next->Node();
    }

    // Visits every item; the visitor may unlink the item it is given.
    template <class F>
    void ForEach(F&& visit) {
        for (TItem* it = End_.Next_; it != &End_;) {
            TItem* next = it->Next_;
            visit(it->Node());
            it = next;
        }
    }

private:
    TItem End_;
};
