#pragma once

// TTempBuf: scratch memory for short-lived work. Requests of up to 64 KiB take
// a 64 KiB block from the calling thread's free list; larger ones get a block
// of their own. A block released on the thread that made it goes back to that
// thread's list; released anywhere else it is freed.
//
//   TTempBuf buf;                         // 64 KiB, usually without allocating
//   buf.Append(text.data(), text.size());
//
// A handle and its copies share one block through a plain count, so they must
// be used by one thread at a time.

#include <cstddef>

#include "util/system/types.h"

class TTempBuf {
public:
    static constexpr size_t PooledSize = 65536;

    class TImpl {
    public:
        virtual ~TImpl() = default;
        // Called when the count reaches zero: pools or frees the block.
        virtual void Dispose() noexcept = 0;

        i64 Refs = 0;
        char* Data = nullptr;
        size_t Capacity = 0;
        size_t Filled = 0;
    };

    // A block of at least len bytes, empty, with count 1. Throws std::bad_alloc.
    explicit TTempBuf(size_t len = 0);
    TTempBuf(const TTempBuf& other) noexcept;
    TTempBuf(TTempBuf&& other) noexcept;
    TTempBuf& operator=(const TTempBuf& other) noexcept;
    TTempBuf& operator=(TTempBuf&& other) noexcept;
    ~TTempBuf();

    // A moved-from handle holds no block.
    bool IsNull() const noexcept { return !Impl_; }
    char* Data() const noexcept { return Impl_->Data; }
    size_t Capacity() const noexcept { return Impl_->Capacity; }
    size_t Filled() const noexcept { return Impl_->Filled; }
    size_t Left() const noexcept { return Impl_->Capacity - Impl_->Filled; }
    char* Current() const noexcept { return Impl_->Data + Impl_->Filled; }
    // For callers that let a system call or formatter fill Data() directly.
    void SetFilled(size_t filled) noexcept { Impl_->Filled = filled; }
    // Copies len bytes after the filled part; throws "temp buf exhausted(room, len)"
    // without copying anything when they do not fit.
    void Append(const void* data, size_t len);

private:
    void Release() noexcept;

    TImpl* Impl_;
};
