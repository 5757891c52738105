#pragma once

// IAllocator: where pools and buffers get their blocks from.
//
//   IAllocator::TBlock block = DefaultAllocatorInstance()->Allocate(4096);
//   ...
//   DefaultAllocatorInstance()->Release(block);

#include <cstddef>

class IAllocator {
public:
    struct TBlock {
        void* Data;
        size_t Len;
    };

    virtual ~IAllocator() = default;

    // A block of at least len bytes; Len tells how many it really holds.
    // Throws std::bad_alloc.
    virtual TBlock Allocate(size_t len) = 0;
    // Gives back a block exactly as Allocate returned it.
    virtual void Release(const TBlock& block) noexcept = 0;
};

// malloc and free.
class TDefaultAllocator: public IAllocator {
public:
    TBlock Allocate(size_t len) override;
    void Release(const TBlock& block) noexcept override;
};

// The process-wide default allocator, destroyed last at exit (priority 0).
IAllocator* DefaultAllocatorInstance();
