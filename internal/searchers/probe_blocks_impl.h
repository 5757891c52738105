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

        // Unused places repeat the first byte, so every probe compares three.
        TBlock MatchAny(TBlock block, const TBlock (&bytes)[3]) {
            return (block == bytes[0]) | (block == bytes[1]) | (block == bytes[2]);
        }

        using TUnsignedBlock = unsigned char __attribute__((vector_size(PROBE_BLOCK_WIDTH)));

        // The constants of NotAlnum, made once per scan.
        struct TAlnumBytes {
            TUnsignedBlock Zero = TUnsignedBlock{} + '0';
            TUnsignedBlock Ten = TUnsignedBlock{} + 10;
            TUnsignedBlock Lower = TUnsignedBlock{} + 0x20;
            TUnsignedBlock A = TUnsignedBlock{} + 'a';
            TUnsignedBlock Letters = TUnsignedBlock{} + 26;
        };

        // Where the block holds a byte that is not an ASCII letter or digit.
        TBlock NotAlnum(TBlock block, const TAlnumBytes& c) {
            const auto bytes = reinterpret_cast<TUnsignedBlock>(block);
            const auto digit = reinterpret_cast<TBlock>(static_cast<TUnsignedBlock>(bytes - c.Zero) < c.Ten);
            const auto letter = reinterpret_cast<TBlock>(static_cast<TUnsignedBlock>((bytes | c.Lower) - c.A) < c.Letters);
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

    namespace {
        // The loop for one choice of the optional probes, so that none is
        // decided again in every block.
        template <bool WithSecond, bool AfterNonAlnum>
        size_t FindBlocks(const char* data, size_t size, size_t* pos, const TProbeBytes& probes,
                          TCandidateCheck check, const void* context) {
            TBlock first[3];
            TBlock second[3];
            for (size_t i = 0; i < 3; ++i) {
                first[i] = TBlock{} + probes.First[i < probes.FirstCount ? i : 0];
                second[i] = TBlock{} + probes.Second[i < probes.SecondCount ? i : 0];
            }
            const TBlock percent = TBlock{} + '%';
            const TAlnumBytes alnum;
            const size_t offset = probes.SecondOffset;
            // The blocks without a candidate pass in a loop that calls nothing.
            size_t at = *pos;
            while (true) {
                unsigned bits = 0;
                for (; at + offset + PROBE_BLOCK_WIDTH <= size; at += PROBE_BLOCK_WIDTH) {
                    TBlock hits = MatchAny(Load(data + at), first);
                    if constexpr (WithSecond) {
                        hits &= MatchAny(Load(data + at + offset), second);
                    }
                    if constexpr (AfterNonAlnum) {
                        hits &= NotAlnum(Load(data + at - 1), alnum) | (Load(data + at - 3) == percent);
                    }
                    bits = Positions(hits);
                    if (bits) {
                        break;
                    }
                }
                if (!bits) {
                    *pos = at;
                    return static_cast<size_t>(-1);
                }
                for (; bits; bits &= bits - 1) {
                    const size_t candidate = at + static_cast<size_t>(__builtin_ctz(bits));
                    if (check(context, candidate)) {
                        *pos = at;
                        return candidate;
                    }
                }
                at += PROBE_BLOCK_WIDTH;
            }
        }
    }  // namespace

    size_t PROBE_BLOCK_FUNCTION(const char* data, size_t size, size_t* pos, const TProbeBytes& probes,
                                TCandidateCheck check, const void* context) {
        if (probes.SecondCount) {
            return probes.AfterNonAlnum ? FindBlocks<true, true>(data, size, pos, probes, check, context)
                                        : FindBlocks<true, false>(data, size, pos, probes, check, context);
        }
        return probes.AfterNonAlnum ? FindBlocks<false, true>(data, size, pos, probes, check, context)
                                    : FindBlocks<false, false>(data, size, pos, probes, check, context);
    }
}  // namespace NSearchers
