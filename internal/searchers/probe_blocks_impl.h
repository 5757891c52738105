// The vector loop of FindProbeBlocks*, for one block width. Included once by
// each instruction set's source, which defines PROBE_BLOCK_WIDTH (16 or 32)
// and PROBE_BLOCK_FUNCTION and is compiled with that set's flags. Everything
// here has internal linkage, so no code built for AVX2 leaks to other users.

#include <immintrin.h>

#include <cstring>

#include "internal/searchers/probe_blocks.h"

namespace NSearchers {
    namespace {
        using TBlock = char __attribute__((vector_size(PROBE_BLOCK_WIDTH)));

        TBlock Load(const char* data) {
            TBlock block;
            std::memcpy(&block, data, sizeof(block));
            return block;
        }

        TBlock MatchAny(TBlock block, const TBlock* bytes, size_t count) {
            TBlock hits = block == bytes[0];
            for (size_t i = 1; i < count; ++i) {
                hits |= block == bytes[i];
            }
            return hits;
        }

        using TUnsignedBlock = unsigned char __attribute__((vector_size(PROBE_BLOCK_WIDTH)));

        // Where the block holds a byte that is not an ASCII letter or digit.
        TBlock NotAlnum(TBlock block) {
            const auto bytes = reinterpret_cast<TUnsignedBlock>(block);
            const auto digit = reinterpret_cast<TBlock>(static_cast<TUnsignedBlock>(bytes - '0') < 10);
            const auto letter = reinterpret_cast<TBlock>(static_cast<TUnsignedBlock>((bytes | 0x20) - 'a') < 26);
            return ~(digit | letter);
        }

        unsigned Positions(TBlock hits) {
#if PROBE_BLOCK_WIDTH == 32
            return static_cast<unsigned>(_mm256_movemask_epi8(reinterpret_cast<__m256i>(hits)));
#else
            return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(hits)));
#endif
        }
    }  // namespace

    size_t PROBE_BLOCK_FUNCTION(const char* data, size_t size, size_t* pos, const TProbeBytes& probes,
                                TCandidateCheck check, const void* context) {
        TBlock first[3];
        TBlock second[3];
        for (size_t i = 0; i < probes.FirstCount; ++i) {
            first[i] = TBlock{} + probes.First[i];
        }
        for (size_t i = 0; i < probes.SecondCount; ++i) {
            second[i] = TBlock{} + probes.Second[i];
        }
        for (; *pos + probes.SecondOffset + PROBE_BLOCK_WIDTH <= size; *pos += PROBE_BLOCK_WIDTH) {
            TBlock hits = MatchAny(Load(data + *pos), first, probes.FirstCount);
            if (probes.SecondCount) {
                hits &= MatchAny(Load(data + *pos + probes.SecondOffset), second, probes.SecondCount);
            }
            if (probes.AfterNonAlnum) {
                hits &= NotAlnum(Load(data + *pos - 1)) | (Load(data + *pos - 3) == TBlock{} + '%');
            }
            for (unsigned bits = Positions(hits); bits; bits &= bits - 1) {
                const size_t candidate = *pos + static_cast<size_t>(__builtin_ctz(bits));
                if (check(context, candidate)) {
                    return candidate;
                }
            }
        }
        return static_cast<size_t>(-1);
    }
}  // namespace NSearchers
