/*
 * Hands out registered buffers by integer id from a free list that grows one block at a time,
 * keeps the shared receive queue stocked with receives that each own a buffer, and copies outgoing
 * payloads into buffers before posting them. The buffer id is the work request id, or its low 32
 * bits when bit 60 is set, so a completion hands the same number back to GetBufData and FreeBuf.
 * Receives are owed through RequestPostRecv and posted together by PostReceive.
 */
#include "library/cpp/pakrel/ib/ib_buffers.h"

#include <string.h>

#include "util/system/fatal.h"

namespace NPakrel {
    namespace {
        constexpr TStringBuf BuffersFile = "library/cpp/pakrel/v6/ib_buffers";
    }

    TIBBufferPool::TIBBufferPool(TIntrusivePtr<TIBContext> ctx) : Ctx_(std::move(ctx)) {
        // Sized once to the maximum, so adding a block fills the next slot rather than growing the
        // vector; BlockCount_ says how many slots are live.
        Blocks_.resize(MaxBlocks);
        AddBlock();
        SRQ_ = MakeIntrusive<TSharedReceiveQueue>(Ctx_, ReceiveCount);
        // PostRecvCount_ starts at ReceiveCount, so this posts 10000 receives: block 0 gives 2047
        // ids and each new block 2048, so AllocBuf adds four more blocks on the way (2047 + 4 *
        // 2048 = 10239).
        PostReceive();
    }

    void TIBBufferPool::AddBlock() {
        if (BlockCount_ == MaxBlocks) {
            FailAndAbort(BuffersFile, 45, "AddBlock", "0", " run out of buffers");
        }
        TBlock& block = Blocks_[static_cast<size_t>(BlockCount_)];
        block.Mem = MakeIntrusive<TMemoryRegion>(Ctx_, static_cast<ui64>(BlockBufs) * BufSize);
        block.AddressHandles.resize(BlockBufs);
        // Block 1 holds ids 2048 to 4095; only id 0 is skipped, so 0 stays free to mean no buffer.
        const int first = static_cast<int>(BlockCount_) * BlockBufs;
        for (int id = first; id < first + BlockBufs; ++id) {
            if (id != 0) {
                FreeList_.push_back(id);
            }
        }
        ++BlockCount_;
    }

    int TIBBufferPool::AllocBuf() {
        if (FreeList_.empty()) {
            AddBlock();
        }
        // Taken from the back, so the most recently freed id is reused first.
        int id = FreeList_.back();
        FreeList_.pop_back();
        return id;
    }

    void TIBBufferPool::FreeBuf(ui64 wrId) {
        // Truncating to 32 bits drops bit 60: a work request id of (1 << 60) | 5 names buffer 5.
        int id = static_cast<int>(static_cast<ui32>(wrId));
        if (id == 0) {
            return;
        }
        FreeList_.push_back(id);
        // Clearing the slot lets go of the address handle the datagram held since PostSend.
        if (wrId & HoldsAddressHandle) {
            Blocks_[static_cast<size_t>(id / BlockBufs)].AddressHandles[static_cast<size_t>(id % BlockBufs)] = nullptr;
        }
    }

    char* TIBBufferPool::GetBufData(ui64 wrId) const noexcept {
        return Address(static_cast<int>(static_cast<ui32>(wrId)));
    }

    void TIBBufferPool::PostReceive() {
        for (; PostRecvCount_ > 0; --PostRecvCount_) {
            int id = AllocBuf();
            // The buffer id is the work request id, so the receive completion names the buffer to
            // read and to free.
            check_z(SRQ_->PostReceive(static_cast<ui64>(id), Address(id), BufSize, BlockOf(id).Mem->GetLKey()), 274,
                    "PostReceive");
        }
    }

    int TIBBufferPool::PostSend(TRCQueuePair* qp, const void* data, size_t len) {
        if (len > static_cast<size_t>(BufSize)) {
            FailAndAbort(BuffersFile, 98, "PostSend", "0", " buffer overrun");
        }
        // Inline payloads are posted with work request id 0, so no buffer is taken and FreeBuf
        // ignores their completion.
        if (len <= 16) {
            return qp->PostSend(0, data, static_cast<ui32>(len), 0, true) == 0 ? 0 : -1;
        }
        int id = AllocBuf();
        memcpy(Address(id), data, len);
        if (qp->PostSend(static_cast<ui64>(id), Address(id), static_cast<ui32>(len), BlockOf(id).Mem->GetLKey(), false)) {
            // A refused post gives its buffer back at once, so -1 leaves nothing held.
            FreeBuf(static_cast<ui64>(id));
            return -1;
        }
        return id;
    }

    bool TIBBufferPool::PostSend(TUDQueuePair* qp, TIntrusivePtr<TAddressHandle> ah, ui32 remoteQpn, const void* data,
                                 size_t len) {
        if (len > static_cast<size_t>(BufSize)) {
            FailAndAbort(BuffersFile, 98, "PostSend", "0", " buffer overrun");
        }
        int id = AllocBuf();
        ibv_ah* raw = ah->AH;
        // Parking the handle in the buffer's slot keeps it alive until FreeBuf on this work
        // request id clears it.
        Blocks_[static_cast<size_t>(id / BlockBufs)].AddressHandles[static_cast<size_t>(id % BlockBufs)] = std::move(ah);
        const ui64 wrId = static_cast<ui64>(id) | HoldsAddressHandle;
        const void* from = data;
        ui32 lkey = 0;
        // Payloads of 16 bytes or less are sent from the caller's memory with key 0, yet still
        // take a buffer id, which carries the address handle.
        if (len > 16) {
            memcpy(Address(id), data, len);
            from = Address(id);
            lkey = BlockOf(id).Mem->GetLKey();
        }
        if (qp->PostSend(wrId, from, static_cast<ui32>(len), lkey, raw, remoteQpn)) {
            FreeBuf(wrId);
            return false;
        }
        return true;
    }
}  // namespace NPakrel
