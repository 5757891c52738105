#pragma once

// TDataPacket: one message of a Pakrel host, a chain of blocks plus whatever
// keeps those blocks alive (its own small-field memory, kept objects, owned
// byte vectors and allocations) and optionally a shared-memory segment that
// travels beside it.
//
//   auto packet = MakeHolder<TDataPacket>();
//   packet->AppendCopy(&type, 1);
//   packet->AppendReference(data.data(), data.size());   // data must outlive the packet
//   ui32 sum = DatagramChecksum(packet->GetChain());

#include <memory>

#include "library/cpp/pakrel/v6/block_chain.h"
#include "util/generic/refcount.h"
#include "util/generic/vector.h"
#include "util/system/shmat.h"

namespace NPakrel {
    class TDataPacket {
    public:
        TDataPacket() = default;
        TDataPacket(const TDataPacket&) = delete;
        TDataPacket& operator=(const TDataPacket&) = delete;

        const TBlockChain& GetChain() const noexcept { return Chain_; }
        ui64 GetSize() const noexcept { return Chain_.GetSize(); }

        // Copies a small field into the packet's own memory: first 128 bytes
        // inside the object, then chunks of max(size, 1024) bytes.
        void AppendCopy(const void* data, size_t size);
        // Appends bytes that the caller keeps alive as long as the packet.
        void AppendReference(const void* data, size_t size) { Chain_.AddBlock(data, size); }
        // Keeps `object` alive as long as the packet.
        void KeepAlive(TIntrusivePtr<TThrRefBase> object) { Kept_.push_back(std::move(object)); }
        // Takes the vector and appends its bytes as a block.
        void AppendVector(TVector<char>&& bytes);
        // Takes an allocation and appends `size` bytes at `data` inside it.
        void AppendOwned(std::unique_ptr<char[]> allocation, const char* data, size_t size);

        void SetSharedMemory(TIntrusivePtr<TSharedMemory> segment) noexcept { Segment_ = std::move(segment); }
        TSharedMemory* GetSharedMemory() const noexcept { return Segment_.Get(); }

    private:
        char* Allocate(size_t size);

        TBlockChain Chain_;
        char Inline_[128];
        size_t InlineUsed_ = 0;
        TVector<std::unique_ptr<char[]>> Chunks_;
        size_t ChunkLeft_ = 0;
        char* ChunkPos_ = nullptr;
        TVector<TIntrusivePtr<TThrRefBase>> Kept_;
        TVector<TVector<char>> Vectors_;
        TVector<std::unique_ptr<char[]>> Owned_;
        TIntrusivePtr<TSharedMemory> Segment_;
    };
}  // namespace NPakrel
