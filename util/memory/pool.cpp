/*
 * Hands out memory by bumping a cursor inside chunks from an IAllocator; each chunk starts with a
 * TChunk header linked into a circular list headed by List_. Empty_ is a header with no room, so
 * the first Allocate, and the first after Clear, adds a chunk. The grow policy sets the next chunk
 * size after each AddChunk, and Clear returns every chunk and resets the size and statistics.
 */
#include "util/memory/pool.h"

#include <cstdint>

#include "util/generic/singleton.h"

namespace {
    size_t RoundUpToPowerOfTwo(size_t n) noexcept {
        size_t result = 1;
        while (result < n && result) {
            result <<= 1;
        }
        return result ? result : n;
    }
}  // namespace

TMemoryPool::IGrowPolicy* TMemoryPool::TExpGrow::Instance() {
    return Singleton<TExpGrow, 0>();
}

TMemoryPool::TMemoryPool(size_t initial, IGrowPolicy* grow, IAllocator* alloc, bool roundUp)
    : Empty_{&Empty_, &Empty_, reinterpret_cast<char*>(&Empty_ + 1), 0}
    , Current_(&Empty_)
    , BlockSize_(initial)
    , Grow_(grow ? grow : TExpGrow::Instance())
    , Alloc_(alloc ? alloc : DefaultAllocatorInstance())
    , RoundUp_(roundUp)
    , List_{&List_, &List_, nullptr, 0}
    , Initial_(initial) {}

void* TMemoryPool::Allocate(size_t len, size_t align) {
    // Lengths round up to 8, so 5 becomes 8; the mask needs align to be a power of two: with Cur
    // at 100 and align 16, the aligned address is 112 and the gap 12.
    len = (len + 7) & ~size_t(7);
    auto fits = [&](TChunk* chunk, size_t& gap) {
        const uintptr_t cur = reinterpret_cast<uintptr_t>(chunk->Cur);
        gap = ((cur + align - 1) & ~(uintptr_t(align) - 1)) - cur;
        return chunk->Left >= gap && chunk->Left - gap >= len;
    };
    size_t gap = 0;
    if (!fits(Current_, gap)) {
        // Asking len + align - 1 leaves room for the largest possible gap in the new chunk.
        AddChunk(len + align - 1);
        fits(Current_, gap);
    }
    char* result = Current_->Cur + gap;
    Current_->Cur += gap + len;
    Current_->Left -= gap + len;
    return result;
}

void TMemoryPool::AddChunk(size_t hint) {
    const size_t payload = hint > BlockSize_ ? hint : BlockSize_;
    size_t len = payload + sizeof(TChunk);
    if (RoundUp_) {
        len = RoundUpToPowerOfTwo(len);
    }
    const IAllocator::TBlock block = Alloc_->Allocate(len);
    if (Current_ != &Empty_) {
        AllocatedBefore_ += static_cast<size_t>(Current_->Cur - ChunkStart(Current_));
        WastedBefore_ += Current_->Left;
    }
    BlockSize_ = Grow_->Next(payload);
    TChunk* chunk = static_cast<TChunk*>(block.Data);
    chunk->Cur = ChunkStart(chunk) + sizeof(TChunk);
    chunk->Left = block.Len - sizeof(TChunk);
    chunk->Prev = List_.Prev;
    chunk->Next = &List_;
    List_.Prev->Next = chunk;
    List_.Prev = chunk;
    Current_ = chunk;
}

void TMemoryPool::Clear() noexcept {
    while (!ListEmpty()) {
        TChunk* chunk = List_.Prev;
        chunk->Prev->Next = &List_;
        List_.Prev = chunk->Prev;
        // Cur minus the chunk start plus Left stays equal to the Len the allocator returned, since
        // both began split at the end of the header.
        const size_t len = static_cast<size_t>(chunk->Cur - ChunkStart(chunk)) + chunk->Left;
        Alloc_->Release({chunk, len});
    }
    Current_ = &Empty_;
    BlockSize_ = Initial_;
    AllocatedBefore_ = 0;
    WastedBefore_ = 0;
}
