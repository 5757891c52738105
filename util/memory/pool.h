#pragma once

// TMemoryPool: hands out many small pieces of memory by bumping a pointer in
// the current chunk, and frees them all at once. Chunks come from an
// allocator and grow as the grow policy says (twice the previous payload by
// default), so n allocations cost O(log n) allocator calls.
//
//   TMemoryPool pool(48, TMemoryPool::TExpGrow::Instance(), nullptr, true);
//   void* record = pool.Allocate(sizeof(TRecord), alignof(TRecord));
//
// A pool belongs to one owner and is not synchronised.

#include <cstddef>

#include "util/memory/alloc.h"

class TMemoryPool {
public:
    class IGrowPolicy {
    public:
        virtual ~IGrowPolicy() = default;
        // The payload size of the chunk after one of `prev` bytes.
        virtual size_t Next(size_t prev) const noexcept = 0;
    };

    class TExpGrow: public IGrowPolicy {
    public:
        size_t Next(size_t prev) const noexcept override { return 2 * prev; }
        // The process-wide instance, destroyed last at exit (priority 0).
        static IGrowPolicy* Instance();
    };

    // Every chunk starts with this header; its usable bytes follow it.
    struct TChunk {
        TChunk* Next;
        TChunk* Prev;
        char* Cur;
        size_t Left;
    };

    // Null policy and allocator mean the process-wide defaults. With roundUp,
    // chunk allocations are rounded up to a power of two.
    explicit TMemoryPool(size_t initial, IGrowPolicy* grow = nullptr, IAllocator* alloc = nullptr,
                         bool roundUp = false);
    TMemoryPool(const TMemoryPool&) = delete;
    TMemoryPool& operator=(const TMemoryPool&) = delete;
    ~TMemoryPool() { Clear(); }

    // Memory for len bytes at `align` (a power of two); lives until Clear.
    // Throws std::bad_alloc and leaves the pool unchanged.
    void* Allocate(size_t len, size_t align = 8);

    // Adds a chunk able to hold `hint` bytes and makes it current.
    void AddChunk(size_t hint);

    // Gives every chunk back to the allocator and starts over.
    void Clear() noexcept;

    // The payload size the next chunk will ask for.
    size_t BlockSize() const noexcept { return BlockSize_; }
    // Bytes left in the current chunk.
    size_t Available() const noexcept { return Current_->Left; }
    // Bytes used (headers included) and left unused in the chunks before the current one.
    size_t AllocatedBefore() const noexcept { return AllocatedBefore_; }
    size_t WastedBefore() const noexcept { return WastedBefore_; }

private:
    static char* ChunkStart(TChunk* chunk) noexcept { return reinterpret_cast<char*>(chunk); }
    bool ListEmpty() const noexcept { return List_.Next == &List_; }

    TChunk Empty_;
    TChunk* Current_;
    size_t BlockSize_;
    IGrowPolicy* Grow_;
    IAllocator* Alloc_;
    bool RoundUp_;
    TChunk List_;
    size_t Initial_;
    size_t AllocatedBefore_ = 0;
    size_t WastedBefore_ = 0;
};
