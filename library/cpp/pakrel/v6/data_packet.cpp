/*
 * Appends blocks to a packet's chain and keeps the memory behind each block owned by the packet.
 * Small copies fill the inline buffer, then heap chunks, while vectors and allocations are moved
 * into member lists. The chain stores only pointers, so this memory must stay put while the packet
 * lives.
 */
#include "library/cpp/pakrel/v6/data_packet.h"

#include <string.h>

#include <algorithm>

namespace NPakrel {
    char* TDataPacket::Allocate(size_t size) {
        if (sizeof(Inline_) - InlineUsed_ >= size) {
            char* p = Inline_ + InlineUsed_;
            InlineUsed_ += size;
            return p;
        }
        // A chunk too small for this field is abandoned with its tail unused. For example, 5
        // inline bytes used plus a 300-byte copy leaves 123 bytes, so a 1024-byte chunk is made
        // and 724 bytes stay.
        if (ChunkLeft_ < size) {
            const size_t chunk = std::max<size_t>(size, 1024);
            Chunks_.push_back(std::make_unique<char[]>(chunk));
            ChunkPos_ = Chunks_.back().get();
            ChunkLeft_ = chunk;
        }
        char* p = ChunkPos_;
        ChunkPos_ += size;
        ChunkLeft_ -= size;
        return p;
    }

    void TDataPacket::AppendCopy(const void* data, size_t size) {
        char* p = Allocate(size);
        // A zero-size field still adds an empty block but copies nothing.
        if (size) {
            memcpy(p, data, size);
        }
        Chain_.AddBlock(p, size);
    }

    void TDataPacket::AppendVector(TVector<char>&& bytes) {
        Vectors_.push_back(std::move(bytes));
        Chain_.AddBlock(Vectors_.back().data(), Vectors_.back().size());
    }

    void TDataPacket::AppendOwned(std::unique_ptr<char[]> allocation, const char* data, size_t size) {
        Owned_.push_back(std::move(allocation));
        Chain_.AddBlock(data, size);
    }
}  // namespace NPakrel
