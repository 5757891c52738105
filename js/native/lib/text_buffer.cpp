#include "js/native/lib/text_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace {
    constexpr size_t HugePage = 2 << 20;

    size_t RoundUp(size_t size, size_t unit) noexcept {
        return (size + unit - 1) / unit * unit;
    }

    // A call that starts while another one on the thread holds the buffer
    // (a call made from a finalizer, say) gets a buffer of its own.
    thread_local std::unique_ptr<char[]> Kept;
    thread_local size_t KeptSize = 0;

    // `size` bytes (a multiple of HugePage) starting on a huge-page boundary.
    char* MapAligned(size_t size) {
        const size_t mapped = size + HugePage;
        void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (raw == MAP_FAILED) {
            throw std::bad_alloc();
        }
        char* const begin = static_cast<char*>(raw);
        char* const start = reinterpret_cast<char*>(RoundUp(reinterpret_cast<uintptr_t>(begin), HugePage));
        if (start != begin) {
            munmap(begin, static_cast<size_t>(start - begin));
        }
        if (char* const end = start + size; end != begin + mapped) {
            munmap(end, static_cast<size_t>(begin + mapped - end));
        }
        return start;
    }
}  // namespace

TTextBuffer::TTextBuffer() noexcept
    : Capacity_(std::exchange(KeptSize, 0)) {
    Data_ = Kept.release();
}

TTextBuffer::~TTextBuffer() {
    Free();
}

void TTextBuffer::Free() noexcept {
    if (MappedSize_ != 0) {
        Unmap(Data_, MappedSize_);
    } else if (Data_ && !Kept) {
        Kept.reset(Data_);
        KeptSize = Capacity_;
    } else {
        delete[] Data_;
    }
    Data_ = nullptr;
    Capacity_ = 0;
    MappedSize_ = 0;
}

void TTextBuffer::Reserve(size_t capacity, size_t expected) {
    if (capacity <= Capacity_) {
        return;
    }
    Free();
    if (capacity <= KeptCapacity) {
        // Grown in steps, so that a thread of small calls keeps little.
        size_t size = 4096;
        while (size < capacity) {
            size *= 2;
        }
        Data_ = new char[size];
        Capacity_ = size;
        return;
    }
    const size_t size = RoundUp(capacity, HugePage);
    Data_ = MapAligned(size);
    MappedSize_ = size;
    Capacity_ = capacity;
    // Where the system has no huge pages or cannot make the pages resident
    // now, they come in on first touch as usual.
    madvise(Data_, size, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    madvise(Data_, RoundUp(expected < capacity ? expected : capacity, HugePage), MADV_POPULATE_WRITE);
#endif
}

void TTextBuffer::Shrink(size_t used) noexcept {
    const size_t size = RoundUp(used, HugePage);
    if (MappedSize_ == 0 || size >= MappedSize_) {
        return;
    }
    Unmap(Data_ + size, MappedSize_ - size);
    MappedSize_ = size;
    Capacity_ = used;
}

void TTextBuffer::Release() noexcept {
    Data_ = nullptr;
    Capacity_ = 0;
    MappedSize_ = 0;
}

void TTextBuffer::Unmap(void* data, size_t size) noexcept {
    munmap(data, size);
}
