#pragma once

// Transfer ids: unique in the process, positive, and unguessable to anyone
// who does not see the traffic. A process-wide counter goes through a
// permutation keyed from the kernel's randomness when the first id is taken,
// as TCP keys its initial sequence numbers: what a peer learns of the ids of
// its own transfers tells it nothing of the ids of anyone else's, so it cannot
// forge a reply about a transfer it does not see. The child of a fork draws a
// key of its own, so it does not repeat its parent's ids.
//
//   const int id = NPakrel::NewTransferId();  // 1 .. 2^31 - 1

#include <array>

#include "util/system/types.h"

namespace NPakrel {
    // The next id: none comes again before 2^31 - 2 others have. Throws
    // TSystemError when the kernel gives no random bytes for the key; no id
    // is made without one.
    int NewTransferId();

    namespace NPrivate {
        // Three rounds already pass every avalanche test of a size a unit test
        // can run, but over halves of 16 bits what the proofs of a Feistel
        // network promise is weak at few rounds: at 3, an adversary that sees
        // q ids may gain up to about q^2 / 2^16, which promises nothing past a
        // few hundred ids. The bounds approach 2^16 ids only as rounds are
        // added; 8 is what the format-preserving cipher FF3-1 takes for the
        // same shape. Each round costs one SipHash of 8 bytes.
        constexpr int FeistelRounds = 8;

        // SipHash-2-4 of one 8-byte message (its little-endian bytes) under
        // a 128-bit key (two little-endian halves).
        ui64 SipHash24(const std::array<ui64, 2>& key, ui64 message) noexcept;

        // A permutation of 0 .. 2^31 - 1 chosen by a 128-bit key: a Feistel
        // network over 32 bits whose rounds are SipHash-2-4 of the key, walked
        // again while its value falls outside the range.
        class TIdPermutation {
        public:
            // Fewer rounds than the default only to test what they give.
            explicit TIdPermutation(const std::array<ui64, 2>& key, int rounds = FeistelRounds) noexcept
                : Key_(key), Rounds_(rounds) {}

            // x below 2^31; a value below 2^31.
            ui32 operator()(ui32 x) const noexcept;

        private:
            ui32 Feistel(ui32 x) const noexcept;

            std::array<ui64, 2> Key_;
            int Rounds_;
        };

        // The permutation NewTransferId applies in this process: its key is
        // drawn at the first call, and again at the first call in the child
        // of a fork. Throws as NewTransferId does.
        TIdPermutation ProcessIdPermutation();
    }  // namespace NPrivate
}  // namespace NPakrel
