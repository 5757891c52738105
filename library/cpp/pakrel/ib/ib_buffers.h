#pragma once

// TIBBufferPool: the registered 4096-byte buffers of one InfiniBand
// client-server, carved from 8 MiB registered blocks, and the shared receive
// queue every queue pair of that client-server receives from.
//
//   TIBBufferPool pool(port->Ctx);          // 10000 receives posted
//   int id = pool.PostSend(qp, data, 100);  // copied into a buffer and sent
//   pool.FreeBuf(completion.wr_id);         // when the send has completed
//
// A buffer id names block id / 2048, slot id % 2048; id 0 is never handed out,
// so a work request id of 0 means "no buffer". Bit 60 of a work request id
// says that the buffer holds an address handle. Used on one thread only.

#include "library/cpp/pakrel/ib/ib_low.h"
#include "util/generic/vector.h"

namespace NPakrel {
    class TIBBufferPool: public TThrRefBase {
    public:
        static constexpr int BufSize = 4096;
        static constexpr int BlockBufs = 2048;
        static constexpr int MaxBlocks = 1024;
        static constexpr int ReceiveCount = 10000;
        static constexpr ui64 HoldsAddressHandle = 1ull << 60;

        // The first block, the shared receive queue and its receives. Throws
        // when the library refuses a registration or the queue.
        explicit TIBBufferPool(TIntrusivePtr<TIBContext> ctx);
        TIBBufferPool(const TIBBufferPool&) = delete;
        TIBBufferPool& operator=(const TIBBufferPool&) = delete;

        // A free buffer id, taking a new block when none is free (fatal past
        // 1024 blocks).
        int AllocBuf();
        // Gives back the buffer of a work request id; nothing for id 0.
        void FreeBuf(ui64 wrId);
        char* GetBufData(ui64 wrId) const noexcept;
        // One more receive is owed to the shared queue.
        void RequestPostRecv() noexcept { ++PostRecvCount_; }
        // Posts every receive owed.
        void PostReceive();

        // Sends `len` bytes (at most 4096) on a reliable connection: copied into
        // a buffer, or inline from `data` when 16 bytes or less. Returns the
        // buffer id (0 inline), or -1 when the post failed (nothing is held).
        int PostSend(TRCQueuePair* qp, const void* data, size_t len);
        // Sends a datagram; the buffer holds `ah` until the send completes.
        // False when the post failed (nothing is held).
        bool PostSend(TUDQueuePair* qp, TIntrusivePtr<TAddressHandle> ah, ui32 remoteQpn, const void* data, size_t len);

        const TIntrusivePtr<TSharedReceiveQueue>& GetSRQ() const noexcept { return SRQ_; }
        i64 GetBlockCount() const noexcept { return BlockCount_; }
        size_t GetFreeCount() const noexcept { return FreeList_.size(); }

    private:
        struct TBlock {
            TIntrusivePtr<TMemoryRegion> Mem;
            TVector<TIntrusivePtr<TAddressHandle>> AddressHandles;
        };

        void AddBlock();
        const TBlock& BlockOf(int id) const noexcept { return Blocks_[static_cast<size_t>(id / BlockBufs)]; }
        char* Address(int id) const noexcept { return BlockOf(id).Mem->GetData() + (id % BlockBufs) * BufSize; }

        TIntrusivePtr<TIBContext> Ctx_;
        TVector<int> FreeList_;
        TVector<TBlock> Blocks_;
        i64 BlockCount_ = 0;
        int PostRecvCount_ = ReceiveCount;
        TIntrusivePtr<TSharedReceiveQueue> SRQ_;
    };
}  // namespace NPakrel
