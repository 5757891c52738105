#pragma once

// Reference-counted ownership: TThrRefBase is the base of objects shared
// across threads, TIntrusivePtr holds one reference to such an object.
//
//   class TConnection: public TThrRefBase { ... };
//   TIntrusivePtr<TConnection> conn = MakeIntrusive<TConnection>(addr);
//   TIntrusivePtr<TConnection> other = conn;   // one more reference
//
// The last UnRef deletes the object through its virtual destructor.

#include <atomic>
#include <utility>

#include "util/system/types.h"

class TThrRefBase {
public:
    TThrRefBase() noexcept = default;
    // A copy is a new object with references of its own.
    TThrRefBase(const TThrRefBase&) noexcept {}
    TThrRefBase& operator=(const TThrRefBase&) noexcept { return *this; }
    virtual ~TThrRefBase() = default;

    void Ref() const noexcept { Counter_.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; the thread that drops the last deletes the object.
    void UnRef() const noexcept {
        // Only the sole holder can read a count of 1 (copying needs a reference),
        // so the last reference goes without a locked step.
        if (Counter_.load(std::memory_order_acquire) == 1 ||
            Counter_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
    i64 RefCount() const noexcept { return Counter_.load(std::memory_order_acquire); }

private:
    mutable std::atomic<i64> Counter_{0};
};

// One reference to a counted object (anything with Ref and UnRef); null allowed.
template <typename T>
class TIntrusivePtr {
public:
    TIntrusivePtr() noexcept = default;
    TIntrusivePtr(std::nullptr_t) noexcept {}
    // Takes a new reference to ptr.
    TIntrusivePtr(T* ptr) noexcept : Ptr_(ptr) { Ref(); }
    TIntrusivePtr(const TIntrusivePtr& other) noexcept : Ptr_(other.Ptr_) { Ref(); }
    TIntrusivePtr(TIntrusivePtr&& other) noexcept : Ptr_(std::exchange(other.Ptr_, nullptr)) {}
    template <typename U>
    TIntrusivePtr(const TIntrusivePtr<U>& other) noexcept : Ptr_(other.Get()) {
        Ref();
    }
    ~TIntrusivePtr() { UnRef(); }

    TIntrusivePtr& operator=(TIntrusivePtr other) noexcept {
        Swap(other);
        return *this;
    }

    void Swap(TIntrusivePtr& other) noexcept { std::swap(Ptr_, other.Ptr_); }
    void Reset(T* ptr = nullptr) noexcept { TIntrusivePtr(ptr).Swap(*this); }
    // Gives up the reference without dropping it.
    T* Release() noexcept { return std::exchange(Ptr_, nullptr); }
    // Takes over a reference that Release() gave up, without adding one.
    static TIntrusivePtr Adopt(T* ptr) noexcept {
        TIntrusivePtr out;
        out.Ptr_ = ptr;
        return out;
    }

    T* Get() const noexcept { return Ptr_; }
    T* operator->() const noexcept { return Ptr_; }
    T& operator*() const noexcept { return *Ptr_; }
    explicit operator bool() const noexcept { return Ptr_ != nullptr; }

private:
    void Ref() const noexcept {
        if (Ptr_) {
            Ptr_->Ref();
        }
    }
    void UnRef() const noexcept {
        if (Ptr_) {
            Ptr_->UnRef();
        }
    }

    T* Ptr_ = nullptr;
};

template <typename T, typename U>
bool operator==(const TIntrusivePtr<T>& a, const TIntrusivePtr<U>& b) noexcept {
    return a.Get() == b.Get();
}

template <typename T, typename... TArgs>
TIntrusivePtr<T> MakeIntrusive(TArgs&&... args) {
    return TIntrusivePtr<T>(new T(std::forward<TArgs>(args)...));
}

// Shared ownership of any object through a separately allocated atomic count;
// the last holder deletes the object and frees the count.
template <typename T>
class TSharedPtr {
public:
    TSharedPtr() noexcept = default;
    TSharedPtr(std::nullptr_t) noexcept {}
    // Takes ownership of ptr; deletes it when the count cannot be allocated.
    explicit TSharedPtr(T* ptr) : Ptr_(ptr) {
        if (Ptr_) {
            try {
                Counter_ = new std::atomic<i64>(1);
            } catch (...) {
                delete Ptr_;
                throw;
            }
        }
    }
    TSharedPtr(const TSharedPtr& other) noexcept : Ptr_(other.Ptr_), Counter_(other.Counter_) {
        if (Counter_) {
            Counter_->fetch_add(1, std::memory_order_relaxed);
        }
    }
    TSharedPtr(TSharedPtr&& other) noexcept
        : Ptr_(std::exchange(other.Ptr_, nullptr)), Counter_(std::exchange(other.Counter_, nullptr)) {}
    ~TSharedPtr() { Release(); }

    TSharedPtr& operator=(TSharedPtr other) noexcept {
        Swap(other);
        return *this;
    }

    void Swap(TSharedPtr& other) noexcept {
        std::swap(Ptr_, other.Ptr_);
        std::swap(Counter_, other.Counter_);
    }
    // Drops this holder's share and leaves it null.
    void Release() noexcept {
        if (Counter_ && Counter_->fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete Ptr_;
            delete Counter_;
        }
        Ptr_ = nullptr;
        Counter_ = nullptr;
    }
    void Reset(T* ptr = nullptr) { TSharedPtr(ptr).Swap(*this); }

    T* Get() const noexcept { return Ptr_; }
    T* operator->() const noexcept { return Ptr_; }
    T& operator*() const noexcept { return *Ptr_; }
    explicit operator bool() const noexcept { return Ptr_ != nullptr; }
    i64 RefCount() const noexcept { return Counter_ ? Counter_->load(std::memory_order_acquire) : 0; }

private:
    T* Ptr_ = nullptr;
    std::atomic<i64>* Counter_ = nullptr;
};
