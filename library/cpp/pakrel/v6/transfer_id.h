#pragma once

// Transfer ids: unique in the process, positive, and unguessable to anyone
// who does not see the traffic. A process-wide counter goes through a
// permutation keyed at random when the first id is taken, as TCP keys its
// initial sequence numbers: what a peer learns of the ids of its own
// transfers tells it nothing of the ids of anyone else's, so it cannot forge
// a reply about a transfer it does not see.
//
//   const int id = NPakrel::NewTransferId();  // 1 .. 2^31 - 1

#include <array>

#include "util/system/types.h"

namespace NPakrel {
    // The next id: none comes again before 2^31 - 2 others have.
    int NewTransferId() noexcept;

    namespace NPrivate {
        // SipHash-2-4 of one 8-byte message (its little-endian bytes) under
        // a 128-bit key (two little-endian halves).
        ui64 SipHash24(const std::array<ui64, 2>& key, ui64 message) noexcept;

        // A permutation of 0 .. 2^31 - 1 chosen by a 128-bit key: a Feistel
        // network over 32 bits whose rounds are SipHash-2-4 of the key, walked
        // again while its value falls outside the range.
        class TIdPermutation {
        public:
            explicit TIdPermutation(const std::array<ui64, 2>& key) noexcept : Key_(key) {}

            // x below 2^31; a value below 2^31.
            ui32 operator()(ui32 x) const noexcept;

        private:
            ui32 Feistel(ui32 x) const noexcept;

            std::array<ui64, 2> Key_;
        };
    }  // namespace NPrivate
}  // namespace NPakrel
