/*
 * Implements TByteBuffer on malloc-family calls: moves hand the pointer over and leave the source
 * empty, Realloc rounds the capacity up to a power of two, and both Append overloads grow through
 * Realloc only when the bytes do not fit.
 */
#include "util/memory/byte_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

TByteBuffer::TByteBuffer(TByteBuffer&& other) noexcept
    : Data_(std::exchange(other.Data_, nullptr))
    , Capacity_(std::exchange(other.Capacity_, 0))
    , Size_(std::exchange(other.Size_, 0)) {}

TByteBuffer& TByteBuffer::operator=(TByteBuffer&& other) noexcept {
    if (this != &other) {
        std::free(Data_);
        Data_ = std::exchange(other.Data_, nullptr);
        Capacity_ = std::exchange(other.Capacity_, 0);
        Size_ = std::exchange(other.Size_, 0);
    }
    return *this;
}

TByteBuffer::~TByteBuffer() {
    std::free(Data_);
}

void TByteBuffer::Realloc(size_t n) {
    // Smearing the top bit of n - 1 downward and adding 1 gives the power of two: 1000 becomes
    // 999, then 1023, then 1024, while 1024 stays 1024; n of 0 wraps to 0 and takes the free
    // branch below.
    size_t capacity = n - 1;
    for (unsigned shift = 1; shift < 64; shift <<= 1) {
        capacity |= capacity >> shift;
    }
    ++capacity;
    if (capacity < n) {
        capacity = n;
    }
    if (n == 0) {
        std::free(Data_);
        Data_ = nullptr;
        Capacity_ = 0;
        Size_ = 0;
        return;
    }
    char* data = static_cast<char*>(std::realloc(Data_, capacity));
    if (!data) {
        throw std::bad_alloc();
    }
    Data_ = data;
    Capacity_ = capacity;
    if (Size_ > capacity) {
        Size_ = capacity;
    }
}

void TByteBuffer::Append(const void* data, size_t len) {
    if (len > SIZE_MAX - Size_) {
        throw std::bad_alloc();
    }
    if (Capacity_ - Size_ < len && Capacity_ < Size_ + len) {
        Realloc(Size_ + len);
    }
    if (len) {
        std::memcpy(Data_ + Size_, data, len);
    }
    Size_ += len;
}

void TByteBuffer::Append(char ch) {
    if (Size_ == Capacity_) {
        // Asking one more byte still doubles through the rounding: capacity 4 becomes Realloc(5),
        // which gives 8.
        Realloc(Capacity_ + 1);
    }
    Data_[Size_++] = ch;
}
