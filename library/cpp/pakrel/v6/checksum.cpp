/*
 * Computes the datagram data checksum. WordSum adds the bytes as 32-bit words, and FoldSum reduces
 * the total to 32 bits. TDatagramChecksum combines pieces by rotating each folded sum by the byte
 * offset at which the piece starts within a word, so a message gives the same Value however it is
 * cut into blocks.
 */
#include "library/cpp/pakrel/v6/checksum.h"

#include <string.h>

#include "library/cpp/pakrel/v6/block_chain.h"

namespace NPakrel {
    ui64 WordSum(const void* data, size_t size) noexcept {
        const char* p = static_cast<const char*>(data);
        ui64 sum = 0;
        size_t i = 0;
        // Four lanes keep the additions independent; the result is the same sum.
        ui64 s1 = 0, s2 = 0, s3 = 0;
        for (; i + 16 <= size; i += 16) {
            ui32 w[4];
            // memcpy reads the words at any alignment.
            memcpy(w, p + i, 16);
            sum += w[0];
            s1 += w[1];
            s2 += w[2];
            s3 += w[3];
        }
        sum += s1 + s2 + s3;
        for (; i + 4 <= size; i += 4) {
            ui32 w;
            memcpy(&w, p + i, 4);
            sum += w;
        }
        if (i < size) {
            ui32 w = 0;
            // The tail bytes fill the lowest-addressed bytes of a zeroed word.
            memcpy(&w, p + i, size - i);
            sum += w;
        }
        return sum;
    }

    void TDatagramChecksum::AddFolded(ui32 folded, size_t size) noexcept {
        // For example, pieces of 3 and then 5 bytes: the second starts at Offset 3 and is rotated
        // by 24 bits, after which Offset returns to (3+5)%4 = 0.
        Sum += RotateLeft(folded, 8 * static_cast<unsigned>(Offset));
        Offset = static_cast<int>((static_cast<size_t>(Offset) + size) % 4);
    }

    void TDatagramChecksum::Add(const void* data, size_t size) noexcept {
        AddFolded(FoldSum(WordSum(data, size)), size);
    }

    ui32 DatagramChecksum(const TBlockChain& chain) noexcept {
        TDatagramChecksum sum;
        for (const TBlockChain::TBlock& block : chain.Blocks()) {
            sum.Add(block.Data, block.Size);
        }
        return sum.Value();
    }

    ui32 DatagramChecksum(const void* data, size_t size) noexcept {
        TDatagramChecksum sum;
        sum.Add(data, size);
        return sum.Value();
    }
}  // namespace NPakrel
