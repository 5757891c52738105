/*
 * Finds and copies byte ranges of a message that is split over several blocks. CopyOut
 * binary-searches for the block that holds a position and places a TBlockChainReader there. Read
 * then walks forward block by block, keeping Pos, BlockId and BlockPos in step. When the chain
 * runs out, Read zeroes the rest, reports once and sets Failed. ReadBlockChain reads a
 * length-prefixed string through the same reader.
 */
#include "library/cpp/pakrel/v6/block_chain.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace NPakrel {
    void ReportChainEnd(int blockId, int blockCount, ui64 pos, ui64 blockPos) noexcept {
        fprintf(stderr, "reading beyond chain end: BlockId %d, Chain.GetBlockCount() %d, Pos %d, BlockPos %d\n", blockId,
                blockCount, static_cast<int>(pos), static_cast<int>(blockPos));
    }

    bool TBlockChain::CopyOut(ui64 pos, char* dst, ui64 size) const noexcept {
        // upper_bound returns the first block that starts after pos, so the block before it holds
        // pos. For example, blocks of sizes 4 and 6 (offsets 0 and 4) with pos 5 give index 2, so
        // BlockId is 1 and BlockPos is 1.
        auto it = std::upper_bound(Blocks_.begin(), Blocks_.end(), pos,
                                   [](ui64 p, const TBlock& b) { return p < b.Offset; });
        TBlockChainReader reader(*this);
        if (it != Blocks_.begin()) {
            reader.BlockId = static_cast<int>(it - Blocks_.begin()) - 1;
            reader.BlockPos = pos - Blocks_[static_cast<size_t>(reader.BlockId)].Offset;
        }
        reader.Pos = pos;
        reader.Read(dst, size);
        return !reader.Failed;
    }

    void TBlockChainReader::Read(void* dst, ui64 size) noexcept {
        char* out = static_cast<char*>(dst);
        while (size > 0) {
            if (BlockId >= Chain.GetBlockCount()) {
                ReportChainEnd(BlockId, Chain.GetBlockCount(), Pos, BlockPos);
                memset(out, 0, size);
                Failed = true;
                return;
            }
            const TBlockChain::TBlock& block = Chain.GetBlock(BlockId);
            // n is 0 for an empty block or for a block already used up; the check below then moves
            // to the next block without copying.
            const ui64 n = std::min(size, block.Size > BlockPos ? block.Size - BlockPos : 0);
            if (n) {
                memcpy(out, block.Data + BlockPos, n);
            }
            out += n;
            size -= n;
            Pos += n;
            BlockPos += n;
            // Moving on as soon as a block is used up leaves the reader at the start of the next
            // block, which the end check at the top of the loop relies on.
            if (BlockPos >= block.Size) {
                BlockPos = 0;
                ++BlockId;
            }
        }
    }

    void ReadBlockChain(TBlockChainReader& reader, TString& out) {
        i32 length = 0;
        reader.Read(&length, sizeof(length));
        // If the chain ends inside the length, Read zeroes it, so length is 0 and Failed is
        // already set.
        if (length < 0) {
            out.clear();
            reader.Failed = true;
            return;
        }
        // Never more than the chain still holds: a forged length must not allocate.
        const ui64 left = reader.Chain.GetSize() > reader.Pos ? reader.Chain.GetSize() - reader.Pos : 0;
        const ui64 take = std::min<ui64>(static_cast<ui64>(length), left);
        out.resize(take);
        if (take) {
            reader.Read(out.Detach(), take);
        }
        // When take is shorter than length, the chain is used up, so this one-byte read hits the
        // end check and sets Failed.
        if (take < static_cast<ui64>(length)) {
            char zero;
            reader.Read(&zero, 1);  // reports the end like any read past it
        }
    }
}  // namespace NPakrel
