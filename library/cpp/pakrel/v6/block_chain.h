#pragma once

// TBlockChain: a message as a sequence of memory blocks it does not own, and
// TBlockChainReader, which reads fixed fields across block borders.
//
//   TBlockChainReader reader(packet->GetChain());
//   char type; reader.Read(&type, 1);
//   TString url; ReadBlockChain(reader, url);

#include <stddef.h>

#include "util/generic/string.h"
#include "util/generic/vector.h"
#include "util/system/types.h"

namespace NPakrel {
    class TBlockChain {
    public:
        struct TBlock {
            const char* Data;
            ui64 Offset;  // of the block in the message
            ui64 Size;
        };

        void AddBlock(const void* data, ui64 size) {
            Blocks_.push_back(TBlock{static_cast<const char*>(data), Size_, size});
            Size_ += size;
        }
        ui64 GetSize() const noexcept { return Size_; }
        int GetBlockCount() const noexcept { return static_cast<int>(Blocks_.size()); }
        const TBlock& GetBlock(int i) const noexcept { return Blocks_[static_cast<size_t>(i)]; }
        const TVector<TBlock>& Blocks() const noexcept { return Blocks_; }

        // Copies `size` bytes from message offset `pos` (binary search for the
        // first block). Where the chain ends first, writes the chain-end message
        // to standard error, zeroes the rest and returns false.
        bool CopyOut(ui64 pos, char* dst, ui64 size) const noexcept;

    private:
        TVector<TBlock> Blocks_;
        ui64 Size_ = 0;
    };

    // Reads a chain from its start; a read past the end yields zeros, one
    // message on standard error, and sets Failed.
    struct TBlockChainReader {
        const TBlockChain& Chain;
        int BlockId = 0;
        ui64 BlockPos = 0;
        ui64 Pos = 0;
        bool Failed = false;

        explicit TBlockChainReader(const TBlockChain& chain) noexcept : Chain(chain) {}
        void Read(void* dst, ui64 size) noexcept;
    };

    // An i32 length and that many bytes; a negative length gives an empty
    // string and sets Failed.
    void ReadBlockChain(TBlockChainReader& reader, TString& out);

    // The message written when a chain ends before a read does.
    void ReportChainEnd(int blockId, int blockCount, ui64 pos, ui64 blockPos) noexcept;
}  // namespace NPakrel
