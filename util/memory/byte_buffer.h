#pragma once

// TByteBuffer: a growable byte array whose capacity runs through powers of
// two, so appends cost amortised O(1).
//
//   TByteBuffer buf;
//   buf.Append("abc", 3);   // capacity 4, size 3

#include <cstddef>

class TByteBuffer {
public:
    TByteBuffer() noexcept = default;
    TByteBuffer(const TByteBuffer&) = delete;
    TByteBuffer& operator=(const TByteBuffer&) = delete;
    TByteBuffer(TByteBuffer&& other) noexcept;
    TByteBuffer& operator=(TByteBuffer&& other) noexcept;
    ~TByteBuffer();

    char* Data() noexcept { return Data_; }
    const char* Data() const noexcept { return Data_; }
    size_t Size() const noexcept { return Size_; }
    size_t Capacity() const noexcept { return Capacity_; }
    bool Empty() const noexcept { return Size_ == 0; }

    // Sets the capacity to the smallest power of two that holds n bytes (n
    // itself when that overflows), keeping the first Size bytes; 0 frees the
    // data. Throws std::bad_alloc and leaves the buffer unchanged.
    void Realloc(size_t n);
    // Grows, when needed, so that Capacity is at least n.
    void Reserve(size_t n) {
        if (Capacity_ < n) {
            Realloc(n);
        }
    }
    // Appends len bytes, growing first when they do not fit.
    void Append(const void* data, size_t len);
    void Append(char ch);
    // Sets the size; n must not exceed the capacity.
    void SetSize(size_t n) noexcept { Size_ = n; }
    void Clear() noexcept { Size_ = 0; }

private:
    char* Data_ = nullptr;
    size_t Capacity_ = 0;
    size_t Size_ = 0;
};
