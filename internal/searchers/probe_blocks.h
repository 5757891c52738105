#pragma once

// The vector loops that look for a few bytes at two offsets, one per
// instruction set, and the choice of the one this processor runs best. The
// loops take plain data only, so that nothing compiled for AVX2 is shared
// with code that runs on every processor.

#include <cstddef>

namespace NSearchers {
    // Up to three bytes allowed at the start of a candidate and, optionally,
    // up to three at a later offset.
    struct TProbeBytes {
        char First[3];
        size_t FirstCount;
        char Second[3];
        size_t SecondCount;
        size_t SecondOffset;
        // When set, only a position whose byte before is not an ASCII letter
        // or digit, or whose byte three before is "%", is a candidate; the
        // scan must then start at position 3 or later.
        bool AfterNonAlnum = false;
    };

    // Called for each candidate position; true accepts it.
    using TCandidateCheck = bool (*)(const void* context, size_t pos);

    // Scans whole blocks of 16 (SSE2) or 32 (AVX2) positions from *pos on and
    // returns the first accepted candidate. When none is accepted, returns
    // (size_t)-1 and leaves *pos at the first position not scanned.
    size_t FindProbeBlocksSse2(const char* data, size_t size, size_t* pos, const TProbeBytes& probes,
                               TCandidateCheck check, const void* context);
    // Only where the processor has AVX2.
    size_t FindProbeBlocksAvx2(const char* data, size_t size, size_t* pos, const TProbeBytes& probes,
                               TCandidateCheck check, const void* context);
    // The loop above that this processor runs best, chosen once.
    size_t FindProbeBlocks(const char* data, size_t size, size_t* pos, const TProbeBytes& probes,
                           TCandidateCheck check, const void* context);
}  // namespace NSearchers
