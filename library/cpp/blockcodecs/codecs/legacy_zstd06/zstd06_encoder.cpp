/*
 * Writes frames in the zstd 0.6 format. Compress writes the frame header, cuts the input into
 * blocks of at most 128 KiB and runs TMatchFinder::Parse on each, with hash tables that persist
 * across blocks, to get literals and sequences. WriteLiterals codes the literals raw, as a run, or
 * with Huffman codes whose weights go out in FSE or 4-bit form. WriteSequences codes lengths and
 * offsets with RLE or the predefined FSE tables. A block that does not shrink is stored raw, an
 * end block closes the frame, and every bitstream is written last item first through TBitWriter.
 */
#include "library/cpp/blockcodecs/codecs/legacy_zstd06/zstd06_encoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <queue>
#include <vector>

#include "util/system/types.h"

namespace NZstd06 {
    namespace {
        // Written least significant byte first at the frame's start.
        constexpr ui32 FrameMagic = 0xFD2FB526;
        // Largest block content, and in Compress also the limit on a compressed block's body.
        constexpr size_t MaxBlockSize = 128 * 1024;
        // A match must start this far before a block's end: the 0.6 decoder
        // copies literals in 8-byte steps and refuses a match starting later.
        constexpr size_t EndMargin = 8;
        // Huffman codes are at most 11 bits long. BuildHuffmanLengths flattens counts until they
        // fit.
        constexpr unsigned MaxHuffLog = 11;
        // Shorter literal sections are stored raw or as a run.
        constexpr size_t MinLiteralsForHuffman = 64;

        // The 2-bit block type in a block header's top bits.
        enum EBlockType : ui8 {
            BT_Compressed = 0,
            BT_Raw = 1,
            BT_End = 3,
        };

        // The 2-bit literals-section type in the section's first byte. Value 1 is never produced.
        enum ELiteralsType : ui8 {
            LT_Huffman = 0,
            LT_Raw = 2,
            LT_Rle = 3,
        };

        // Per-field table modes in the sequences mode byte. No custom table is ever written.
        enum ETableMode : ui8 {
            TM_Predefined = 0,
            TM_Rle = 1,
        };

        unsigned HighBit(ui32 value) noexcept {
            // Index of the highest set bit, so HighBit(64) is 6. value must be nonzero, as
            // __builtin_clz(0) is undefined.
            return 31 - __builtin_clz(value);
        }

        ui32 Read32(const ui8* p) noexcept {
            ui32 value;
            // Unaligned read in host byte order.
            std::memcpy(&value, p, sizeof(value));
            return value;
        }

        ui64 Read64(const ui8* p) noexcept {
            ui64 value;
            std::memcpy(&value, p, sizeof(value));
            return value;
        }

        // Little-endian 16-bit field, used for the jump table and for large sequence counts.
        void WriteLE16(ui8* p, ui32 value) noexcept {
            p[0] = static_cast<ui8>(value);
            p[1] = static_cast<ui8>(value >> 8);
        }

        // Fields go in least significant bit first; the decoder reads them back
        // from the end, last field first. Needs 8 bytes of slack after the data.
        class TBitWriter {
        public:
            explicit TBitWriter(ui8* out) noexcept : Begin_(out), Pos_(out) {}

            // value < 2^bits, bits <= 32.
            void Add(ui64 value, unsigned bits) noexcept {
                // Bits_ is below 32 before each call, so with bits <= 32 the total fits in 64: 30
                // pending plus 32 gives 62.
                Acc_ |= value << Bits_;
                Bits_ += bits;
                if (Bits_ >= 32) {
                    Flush();
                }
            }

            // Adds the end mark and pads the last byte; returns the stream's size.
            size_t Finish() noexcept {
                // The mark becomes the highest set bit of the last byte, with only zero padding
                // above it, so a reader can find where the bits end.
                Add(1, 1);
                return FinishPadded();
            }

            // Pads the last byte with zeros, without an end mark.
            size_t FinishPadded() noexcept {
                // After Flush fewer than 8 bits remain, and they go out as one zero-padded byte.
                Flush();
                if (Bits_) {
                    *Pos_++ = static_cast<ui8>(Acc_);
                    Acc_ = 0;
                    Bits_ = 0;
                }
                return Pos_ - Begin_;
            }

        private:
            void Flush() noexcept {
                // Writes all 8 accumulator bytes but advances only past complete ones: with 35
                // bits, Pos_ moves 4 bytes and 3 bits stay. The extra bytes written are why 8
                // bytes of slack are needed, and later writes overwrite them.
                std::memcpy(Pos_, &Acc_, sizeof(Acc_));
                const unsigned bytes = Bits_ >> 3;
                Pos_ += bytes;
                Acc_ = bytes ? Acc_ >> (8 * bytes) : Acc_;
                Bits_ &= 7;
            }

            ui8* Begin_;
            ui8* Pos_;
            ui64 Acc_ = 0;
            unsigned Bits_ = 0;
        };

        // An FSE table laid out as the decoder builds it, with the inverse map
        // the encoder needs: for a symbol and a wanted next state, the cell whose
        // range of next states holds it.
        struct TFseTable {
            unsigned Log = 0;
            unsigned Size = 0;
            unsigned Symbols = 0;
            // Symbol of each cell, in the decoder's cell order.
            std::vector<ui8> Symbol;
            // At each cell, the decoder reads NbBits bits and adds Baseline to form the next
            // state.
            std::vector<ui8> NbBits;
            std::vector<ui16> Baseline;
            std::vector<ui16> CellFor;   // [symbol * Size + state]
            std::vector<i16> FirstCell;  // the symbol's cell with the most bits, -1 when absent

            void Build(const i16* counts, unsigned symbols, unsigned log) {
                Log = log;
                Size = 1u << log;
                Symbols = symbols;
                Symbol.assign(Size, 0);
                NbBits.assign(Size, 0);
                Baseline.assign(Size, 0);
                CellFor.assign(static_cast<size_t>(Size) * symbols, 0);
                FirstCell.assign(symbols, -1);

                // Symbols with count -1 (below one cell) take the highest cells, one each, and the
                // spreading below skips those cells.
                unsigned high = Size - 1;
                for (unsigned s = 0; s < symbols; ++s) {
                    if (counts[s] == -1) {
                        Symbol[high--] = static_cast<ui8>(s);
                    }
                }
                // For Size 64 the step is 32 + 8 + 3 = 43, which is odd, so the walk visits every
                // cell once before repeating.
                const unsigned step = (Size >> 1) + (Size >> 3) + 3;
                const unsigned mask = Size - 1;
                unsigned pos = 0;
                for (unsigned s = 0; s < symbols; ++s) {
                    for (int i = 0; i < counts[s]; ++i) {
                        Symbol[pos] = static_cast<ui8>(s);
                        do {
                            // Cells taken by -1 symbols are stepped over.
                            pos = (pos + step) & mask;
                        } while (pos > high);
                    }
                }
                // A symbol's cells receive x = count, count + 1, up to 2 * count - 1 in cell
                // order, while a -1 symbol gets x = 1.
                std::vector<ui32> next(symbols);
                for (unsigned s = 0; s < symbols; ++s) {
                    next[s] = counts[s] == -1 ? 1 : static_cast<ui32>(std::max<i16>(counts[s], 0));
                }
                for (unsigned cell = 0; cell < Size; ++cell) {
                    const unsigned s = Symbol[cell];
                    const ui32 x = next[s]++;
                    // nb puts x << nb into [Size, 2 * Size). At log 6, count 2 gives x = 2 and 3,
                    // nb 5, and baselines 0 and 32, so the two cells cover states 0-31 and 32-63.
                    const unsigned nb = log - HighBit(x);
                    NbBits[cell] = static_cast<ui8>(nb);
                    Baseline[cell] = static_cast<ui16>((x << nb) - Size);
                    if (FirstCell[s] < 0) {
                        FirstCell[s] = static_cast<i16>(cell);
                    }
                    // A symbol's cells tile the states 0 to Size - 1 between them, so every
                    // CellFor entry of a present symbol is set.
                    for (unsigned state = Baseline[cell]; state < Baseline[cell] + (1u << nb); ++state) {
                        CellFor[s * Size + state] = static_cast<ui16>(cell);
                    }
                }
            }

            // Writes the bits that lead from `symbol`'s cell to `state`; returns that cell.
            unsigned Encode(TBitWriter& out, unsigned symbol, unsigned state) const noexcept {
                // Encoding runs backward: state is where the decoder must land after this symbol,
                // and the returned cell becomes the target for the symbol before it.
                const unsigned cell = CellFor[symbol * Size + state];
                out.Add(state - Baseline[cell], NbBits[cell]);
                return cell;
            }
        };

        // Normalized counts as the table description (accuracy log, then counts
        // with their variable widths and runs of zeros). Returns its size.
        size_t WriteTableDescription(ui8* out, const i16* counts, unsigned symbols, unsigned log) {
            TBitWriter writer(out);
            const int size = 1 << log;
            // remaining starts at Size + 1 and loses each count's magnitude. Once it reaches 1 the
            // loop ends, so trailing zero counts are implied.
            int remaining = size + 1;
            int threshold = size;
            unsigned nbBits = log + 1;
            // The accuracy log goes first, as log - 5 in 4 bits.
            writer.Add(log - 5, 4);
            bool previousZero = false;
            unsigned s = 0;
            while (s < symbols && remaining > 1) {
                if (previousZero) {
                    unsigned start = s;
                    while (s < symbols && counts[s] == 0) {
                        ++s;
                    }
                    // A zero count is followed by the length of the further run of zeros: 16
                    // one-bits per 24, a 2-bit 3 per 3, then the remainder in 2 bits.
                    while (s >= start + 24) {
                        start += 24;
                        writer.Add(0xFFFF, 16);
                    }
                    while (s >= start + 3) {
                        start += 3;
                        writer.Add(3, 2);
                    }
                    writer.Add(s - start, 2);
                }
                int value = counts[s++];
                // Values below max take nbBits - 1 bits, the rest take nbBits, and those at or
                // above threshold are shifted up by max. At log 6 the first symbol sees remaining
                // 65, threshold 64 and max 62, so a count of 9 (value 10) takes 6 bits.
                const int max = (2 * threshold - 1) - remaining;
                remaining -= value < 0 ? -value : value;
                // Counts are written plus one, so -1 goes out as 0 and 0 as 1.
                ++value;
                if (value >= threshold) {
                    value += max;
                }
                writer.Add(static_cast<ui64>(value), value < max ? nbBits - 1 : nbBits);
                previousZero = value == 1;
                // Each halving of threshold as remaining falls drops one bit from later fields.
                while (remaining < threshold) {
                    --nbBits;
                    threshold >>= 1;
                }
            }
            return writer.FinishPadded();
        }

        // Counts of `hist` (with `total` samples) scaled to 2^log, every present
        // symbol keeping at least 1.
        void Normalize(const ui32* hist, unsigned symbols, ui32 total, unsigned log, i16* counts) {
            const int size = 1 << log;
            int sum = 0;
            unsigned largest = 0;
            for (unsigned s = 0; s < symbols; ++s) {
                if (!hist[s]) {
                    counts[s] = 0;
                    continue;
                }
                // Scaled proportionally, with every present symbol kept at 1 or more: hist {90, 5,
                // 5} of 100 at log 6 gives 57, 3 and 3.
                const int scaled = static_cast<int>(static_cast<ui64>(hist[s]) * size / total);
                counts[s] = static_cast<i16>(std::max(scaled, 1));
                sum += counts[s];
                // Picks the most frequent symbol, taking the first on ties.
                if (hist[s] > hist[largest] || !hist[largest]) {
                    largest = s;
                }
            }
            // The rounding difference goes to the largest symbol: 64 - 63 adds 1, giving 58. The
            // difference is negative when many small symbols were raised to 1.
            int diff = size - sum;
            counts[largest] = static_cast<i16>(counts[largest] + diff);
            // Taking too much from the largest would leave it below 1: spread it.
            while (counts[largest] < 1) {
                for (unsigned s = 0; s < symbols && counts[largest] < 1; ++s) {
                    if (s != largest && counts[s] > 1) {
                        --counts[s];
                        ++counts[largest];
                    }
                }
            }
        }

        // Literal length, match length and offset codes.
        constexpr ui32 LLBase[36] = {0,  1,  2,   3,   4,   5,    6,    7,    8,    9,     10,    11,
                                     12, 13, 14,  15,  16,  18,   20,   22,   24,   28,    32,    40,
                                     48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
        // Code c stands for LLBase[c] plus an extra value of LLBits[c] bits, so code 21 covers
        // lengths 28 to 31.
        constexpr ui8 LLBits[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  1,  1,
                                    1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        constexpr ui32 MLBase[53] = {0,  1,   2,   3,   4,    5,    6,    7,    8,     9,     10,   11, 12, 13,
                                     14, 15,  16,  17,  18,   19,   20,   21,   22,    23,    24,   25, 26, 27,
                                     28, 29,  30,  31,  32,   34,   36,   38,   40,    44,    48,   56, 64, 80,
                                     96, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
        // Indexed by match length minus 3, so code 38 covers 48 to 55 above that minimum.
        constexpr ui8 MLBits[53] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  1,  1,  1, 1,
                                    2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        // Offset codes are the highest bit of the offset value plus 1, from 0 to 28.
        constexpr unsigned LLSymbols = 36;
        constexpr unsigned MLSymbols = 53;
        constexpr unsigned OFSymbols = 29;

        unsigned LLCode(ui32 litLen) noexcept {
            // Lengths 0 to 15 are their own codes. From 64 up, each power of two has one code: 100
            // gives HighBit 6 + 19 = 25, whose base is 64.
            if (litLen < 16) {
                return litLen;
            }
            if (litLen >= 64) {
                return HighBit(litLen) + 19;
            }
            unsigned code = 16;
            // Lengths 16 to 63 are found among codes 16 to 24, so 30 gives code 21.
            while (code + 1 < 25 && LLBase[code + 1] <= litLen) {
                ++code;
            }
            return code;
        }

        unsigned MLCode(ui32 mlBase) noexcept {
            // Values 0 to 31 are their own codes, and from 128 up each power of two has one code,
            // 128 giving 43.
            if (mlBase < 32) {
                return mlBase;
            }
            if (mlBase >= 128) {
                return HighBit(mlBase) + 36;
            }
            unsigned code = 32;
            // Values 32 to 127 are found among codes 32 to 42, so 50 gives code 38.
            while (code + 1 < 43 && MLBase[code + 1] <= mlBase) {
                ++code;
            }
            return code;
        }

        // The distributions behind TM_Predefined, normalized to the 2^6, 2^6 and 2^5 cells built
        // below, with -1 marking the symbols given a single top cell.
        constexpr i16 LLDefault[LLSymbols] = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1,  1,  2,  2,
                                              2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
        constexpr i16 MLDefault[MLSymbols] = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1,  1,  1,  1,  1,  1,  1, 1,
                                              1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1, 1,
                                              1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
        constexpr i16 OFDefault[OFSymbols] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1,  1,  1,  1,  1, 1,
                                              1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};

        struct TDefaultTables {
            TFseTable LL;
            TFseTable ML;
            TFseTable OF;

            TDefaultTables() {
                // Accuracy logs of 6, 6 and 5 cells' worth for literal lengths, match lengths and
                // offsets.
                LL.Build(LLDefault, LLSymbols, 6);
                ML.Build(MLDefault, MLSymbols, 6);
                OF.Build(OFDefault, OFSymbols, 5);
            }
        };

        const TDefaultTables& DefaultTables() {
            // Built once, on first use. A function-local static is initialized thread-safely.
            static const TDefaultTables tables;
            return tables;
        }

        // ---- Huffman literals ----

        struct THuffman {
            unsigned TableLog = 0;
            unsigned MaxSymbol = 0;
            // Code length in bits, 0 for absent symbols.
            ui8 Length[256] = {};
            // Codes have at most 11 bits, so 16 bits hold them.
            ui16 Code[256] = {};
        };

        // Code lengths of a complete prefix code no longer than MaxHuffLog: the
        // counts are halved until the Huffman tree is shallow enough.
        void BuildHuffmanLengths(const ui32* hist, unsigned maxSymbol, THuffman& huf) {
            // Working copy of the counts, halved on each retry.
            std::vector<ui32> weights(hist, hist + maxSymbol + 1);
            while (true) {
                using TNode = std::pair<ui64, unsigned>;
                std::priority_queue<TNode, std::vector<TNode>, std::greater<TNode>> heap;
                std::vector<int> parent;
                std::vector<unsigned> leafOf;
                for (unsigned s = 0; s <= maxSymbol; ++s) {
                    if (weights[s]) {
                        // Leaves get ids from 0 in symbol order and internal nodes are appended
                        // after them, so a parent's id is always above its children's.
                        heap.push({weights[s], static_cast<unsigned>(parent.size())});
                        parent.push_back(-1);
                        leafOf.push_back(s);
                    }
                }
                // Merges the two lightest nodes each time. Ties go to the lower id, so the tree
                // depends only on the counts.
                while (heap.size() > 1) {
                    const TNode a = heap.top();
                    heap.pop();
                    const TNode b = heap.top();
                    heap.pop();
                    const unsigned id = static_cast<unsigned>(parent.size());
                    parent.push_back(-1);
                    parent[a.second] = static_cast<int>(id);
                    parent[b.second] = static_cast<int>(id);
                    heap.push({a.first + b.first, id});
                }
                std::vector<unsigned> depth(parent.size(), 0);
                // Walking ids downward reaches each parent before its children, so one pass gives
                // every depth. The root has no parent and depth 0.
                for (size_t id = parent.size(); id-- > 0;) {
                    depth[id] = parent[id] < 0 ? 0 : depth[parent[id]] + 1;
                }
                unsigned maxDepth = 0;
                for (size_t leaf = 0; leaf < leafOf.size(); ++leaf) {
                    maxDepth = std::max(maxDepth, depth[leaf]);
                }
                // WriteLiterals calls this only with two or more symbols, so every length is at
                // least 1 and TableLog is between 1 and 11.
                if (maxDepth <= MaxHuffLog) {
                    std::memset(huf.Length, 0, sizeof(huf.Length));
                    for (size_t leaf = 0; leaf < leafOf.size(); ++leaf) {
                        huf.Length[leafOf[leaf]] = static_cast<ui8>(depth[leaf]);
                    }
                    huf.TableLog = maxDepth;
                    huf.MaxSymbol = maxSymbol;
                    return;
                }
                // Halving with a floor of 1 brings the counts closer together and the tree
                // shallower, while absent symbols stay absent.
                for (ui32& w : weights) {
                    w = w ? std::max<ui32>(w >> 1, 1) : 0;
                }
            }
        }

        // Canonical codes: by weight from 1 up, then by symbol, each symbol takes
        // the next 2^(weight-1) slots of 2^TableLog; its code is the first slot
        // shifted right by weight-1.
        void AssignCodes(THuffman& huf) {
            // For lengths {a: 1, b: 2, c: 2} and TableLog 2, the weights are 2, 1 and 1. b takes
            // slot 0 and code 00, c takes slot 1 and code 01, and a takes slots 2-3 and code 1.
            ui32 slot = 0;
            for (unsigned weight = 1; weight <= huf.TableLog; ++weight) {
                for (unsigned s = 0; s <= huf.MaxSymbol; ++s) {
                    if (huf.Length[s] && huf.TableLog + 1 - huf.Length[s] == weight) {
                        huf.Code[s] = static_cast<ui16>(slot >> (weight - 1));
                        slot += 1u << (weight - 1);
                    }
                }
            }
        }

        unsigned WeightOf(const THuffman& huf, unsigned s) noexcept {
            // Weight is TableLog + 1 - length, so the longest codes have weight 1 and 0 marks
            // absence.
            return huf.Length[s] ? huf.TableLog + 1 - huf.Length[s] : 0;
        }

        // Weights of symbols 0 .. MaxSymbol-1 as an FSE stream; 0 when that form
        // does not fit (it needs 4 to 127 bytes).
        size_t WriteFseWeights(const THuffman& huf, ui8* out) {
            // Room for weights 0 to 12.
            constexpr unsigned WeightSymbols = MaxHuffLog + 2;
            constexpr unsigned Log = 6;
            // MaxSymbol's own weight is not written. The decoder deduces it from the others.
            const unsigned n = huf.MaxSymbol;
            // Two starting states need at least two weights.
            if (n < 2) {
                return 0;
            }
            std::vector<ui8> weights(n);
            ui32 hist[WeightSymbols] = {};
            for (unsigned s = 0; s < n; ++s) {
                weights[s] = static_cast<ui8>(WeightOf(huf, s));
                ++hist[weights[s]];
            }
            i16 counts[WeightSymbols];
            // Normalized over the n written weights to 64 cells.
            Normalize(hist, WeightSymbols, n, Log, counts);
            // One symbol holding every cell would give cells of 0 bits, and the
            // decoder finds the stream's end only through a read of 1 bit or more.
            for (unsigned w = 0; w < WeightSymbols; ++w) {
                if (counts[w] == (1 << Log)) {
                    --counts[w];
                    ++counts[(w + 1) % WeightSymbols];
                }
            }
            TFseTable table;
            table.Build(counts, WeightSymbols, Log);

            // Each weight costs at most 6 bits, so even 255 weights stay under 192 bytes plus the
            // short description.
            ui8 buffer[512];
            const size_t descSize = WriteTableDescription(buffer, counts, WeightSymbols, Log);
            TBitWriter writer(buffer + descSize);
            std::vector<unsigned> state(n);
            // Two interleaved states: even-indexed weights chain through one state and odd-indexed
            // weights through the other. The last two weights only fix where each chain ends.
            state[n - 1] = table.FirstCell[weights[n - 1]];
            state[n - 2] = table.FirstCell[weights[n - 2]];
            for (unsigned i = n - 2; i-- > 0;) {
                state[i] = table.Encode(writer, weights[i], state[i + 2]);
            }
            // The final states go last, with state[0] on top, so the decoder reads them first.
            writer.Add(state[1], Log);
            writer.Add(state[0], Log);
            const size_t total = descSize + writer.Finish();
            // The size byte doubles as the form marker: values of 128 and up announce direct
            // weights, which start at 127 + n.
            if (total < 4 || total >= 128) {
                return 0;
            }
            out[0] = static_cast<ui8>(total);
            std::memcpy(out + 1, buffer, total);
            return total + 1;
        }

        // Weights as 4-bit values, for at most 114 listed symbols.
        size_t WriteDirectWeights(const THuffman& huf, ui8* out) {
            const unsigned n = huf.MaxSymbol;
            // n = 3 gives header 130 and two bytes of nibbles. At most 114 weights make 58 bytes,
            // inside the caller's 64-byte buffer.
            if (n < 1 || n > 114) {
                return 0;
            }
            out[0] = static_cast<ui8>(127 + n);
            for (unsigned s = 0; s < n; s += 2) {
                const unsigned high = WeightOf(huf, s);
                const unsigned low = s + 1 < n ? WeightOf(huf, s + 1) : 0;
                // Two weights per byte, the first in the high nibble. An odd count pads with 0.
                out[1 + s / 2] = static_cast<ui8>(high << 4 | low);
            }
            return 1 + (n + 1) / 2;
        }

        size_t WriteHuffmanStream(const THuffman& huf, const ui8* literals, size_t count, ui8* out) {
            TBitWriter writer(out);
            // Literals go in last to first, so reading the stream backward yields them in order.
            for (size_t i = count; i-- > 0;) {
                writer.Add(huf.Code[literals[i]], huf.Length[literals[i]]);
            }
            return writer.Finish();
        }

        size_t WriteRawLiterals(const ui8* literals, size_t n, ui8* out, ELiteralsType type) {
            size_t header;
            // The header form depends on n: up to 31 fits in one byte, up to 4095 takes 12 bits
            // with flag 0x20, and larger takes 20 bits with 0x30. 100 raw bytes give A0 64.
            if (n <= 31) {
                out[0] = static_cast<ui8>(type << 6 | n);
                header = 1;
            } else if (n <= 4095) {
                out[0] = static_cast<ui8>(type << 6 | 0x20 | n >> 8);
                out[1] = static_cast<ui8>(n);
                header = 2;
            } else {
                out[0] = static_cast<ui8>(type << 6 | 0x30 | n >> 16);
                out[1] = static_cast<ui8>(n >> 8);
                out[2] = static_cast<ui8>(n);
                header = 3;
            }
            if (type == LT_Rle) {
                // A run stores its byte once, and the header carries its length.
                out[header] = literals[0];
                return header + 1;
            }
            std::memcpy(out + header, literals, n);
            return header + n;
        }

        // The literals section: Huffman-coded when that saves enough, else raw or
        // a run of one byte. `out` needs n + 32 bytes of room.
        size_t WriteLiterals(const ui8* literals, size_t n, ui8* out, std::vector<ui8>& scratch) {
            if (n == 0) {
                // An empty section is a one-byte raw header.
                return WriteRawLiterals(literals, 0, out, LT_Raw);
            }
            ui32 hist[256] = {};
            for (size_t i = 0; i < n; ++i) {
                ++hist[literals[i]];
            }
            unsigned maxSymbol = 255;
            while (!hist[maxSymbol]) {
                --maxSymbol;
            }
            // All literals are the same byte, so the section is an RLE run.
            if (hist[maxSymbol] == n) {
                return WriteRawLiterals(literals, n, out, LT_Rle);
            }
            if (n < MinLiteralsForHuffman) {
                return WriteRawLiterals(literals, n, out, LT_Raw);
            }

            THuffman huf;
            BuildHuffmanLengths(hist, maxSymbol, huf);
            AssignCodes(huf);

            // Room for either weight form and the streams. A literal costs at most 11 bits (1.375
            // bytes), under the n + n / 2 allowance, and the 1024 bytes cover headers, jumps and
            // padding.
            scratch.resize(n + n / 2 + 1024);
            ui8* body = scratch.data();
            size_t size = WriteFseWeights(huf, body);
            ui8 direct[64];
            const size_t directSize = WriteDirectWeights(huf, direct);
            // The smaller description wins, and direct weights are used whenever the FSE form
            // fails.
            if (directSize && (!size || directSize < size)) {
                std::memcpy(body, direct, directSize);
                size = directSize;
            }
            if (!size) {
                return WriteRawLiterals(literals, n, out, LT_Raw);
            }
            // Fewer than 256 literals use one stream. More are split into four, behind a 6-byte
            // jump table holding the sizes of the first three.
            const bool single = n < 256;
            if (single) {
                size += WriteHuffmanStream(huf, literals, n, body + size);
            } else {
                ui8* jump = body + size;
                size += 6;
                // Quarters rounded up, with the last taking what is left: 1001 literals give 251,
                // 251, 251 and 248.
                const size_t segment = (n + 3) / 4;
                for (int stream = 0; stream < 4; ++stream) {
                    const size_t from = segment * stream;
                    const size_t count = stream < 3 ? segment : n - 3 * segment;
                    const size_t written = WriteHuffmanStream(huf, literals + from, count, body + size);
                    if (stream < 3) {
                        WriteLE16(jump + 2 * stream, static_cast<ui32>(written));
                    }
                    size += written;
                }
            }
            const size_t c = size;
            // Huffman must save at least n / 64 + 2 bytes over raw, so 1000 literals need c of 983
            // or less. The single-stream header has 10 bits for c, hence the 1024 cap.
            if (c < 2 || c + n / 64 + 2 > n || (single && c >= 1024)) {
                return WriteRawLiterals(literals, n, out, LT_Raw);
            }
            size_t header;
            // The single-stream form is flagged by 0x10 in the first byte. The four forms give n
            // and c 10, 10, 14 or 18 bits each.
            if (single) {
                out[0] = static_cast<ui8>(LT_Huffman << 6 | 0x10 | n >> 6);
                out[1] = static_cast<ui8>((n & 63) << 2 | c >> 8);
                out[2] = static_cast<ui8>(c);
                header = 3;
            } else if (n < 1024 && c < 1024) {
                out[0] = static_cast<ui8>(LT_Huffman << 6 | n >> 6);
                out[1] = static_cast<ui8>((n & 63) << 2 | c >> 8);
                out[2] = static_cast<ui8>(c);
                header = 3;
            } else if (n < 16384 && c < 16384) {
                out[0] = static_cast<ui8>(LT_Huffman << 6 | 0x20 | n >> 10);
                out[1] = static_cast<ui8>(n >> 2);
                out[2] = static_cast<ui8>((n & 3) << 6 | c >> 8);
                out[3] = static_cast<ui8>(c);
                header = 4;
            } else {
                out[0] = static_cast<ui8>(LT_Huffman << 6 | 0x30 | n >> 14);
                out[1] = static_cast<ui8>(n >> 6);
                out[2] = static_cast<ui8>((n & 63) << 2 | c >> 16);
                out[3] = static_cast<ui8>(c >> 8);
                out[4] = static_cast<ui8>(c);
                header = 5;
            }
            std::memcpy(out + header, body, c);
            return header + c;
        }

        // ---- sequences ----

        struct TSequence {
            ui32 LitLen;
            ui32 MatchLen;
            ui32 Offset;
        };

        // The offset value V of each sequence, with the decoder's three
        // repeat offsets, which start at 1, 1, 1 in every block.
        class TRepeatOffsets {
        public:
            // Returns the value the decoder maps back to this offset and updates the history the
            // same way. A fresh offset 100 after 5 literals returns 102, leaving the history 100,
            // 1, 1. A repeat of 100 with literals then returns 0.
            ui32 Value(ui32 offset, ui32 litLen) noexcept {
                if (litLen > 0) {
                    if (offset == Rep_[0]) {
                        return 0;
                    }
                    if (offset == Rep_[1]) {
                        std::swap(Rep_[0], Rep_[1]);
                        return 1;
                    }
                } else {
                    // With no literals, the first two repeat values trade places.
                    if (offset == Rep_[1]) {
                        std::swap(Rep_[0], Rep_[1]);
                        return 0;
                    }
                    if (offset == Rep_[0]) {
                        return 1;
                    }
                }
                if (offset == Rep_[2]) {
                    Rep_[2] = Rep_[1];
                    Rep_[1] = Rep_[0];
                    Rep_[0] = offset;
                    return 2;
                }
                Rep_[2] = Rep_[1];
                Rep_[1] = Rep_[0];
                Rep_[0] = offset;
                return offset + 2;
            }

        private:
            ui32 Rep_[3] = {1, 1, 1};
        };

        struct TSequenceCodes {
            std::vector<ui8> LL, ML, OF;
            // The offset value's bits below its highest one.
            std::vector<ui32> OFExtra;
        };

        // One table per field: a single repeated code, or the predefined table.
        struct TFieldTable {
            const TFseTable* Table = nullptr;  // null: every code equals Rle
            ui8 Rle = 0;

            ui8 Mode() const noexcept { return Table ? TM_Predefined : TM_Rle; }

            // Starting state for the last sequence: its code's first cell. RLE fields keep no
            // state.
            unsigned Start(unsigned code) const noexcept { return Table ? Table->FirstCell[code] : 0; }

            unsigned Encode(TBitWriter& out, unsigned code, unsigned state) const noexcept {
                return Table ? Table->Encode(out, code, state) : 0;
            }

            // RLE fields write no final state.
            void WriteState(TBitWriter& out, unsigned state) const noexcept {
                if (Table) {
                    out.Add(state, Table->Log);
                }
            }
        };

        TFieldTable ChooseTable(const std::vector<ui8>& codes, const TFseTable& predefined) {
            TFieldTable table;
            // If every code is equal and there are more than two sequences, RLE needs one code
            // byte and no bits. Anything else uses the predefined table.
            const bool same = std::all_of(codes.begin(), codes.end(), [&](ui8 c) { return c == codes[0]; });
            if (same && codes.size() > 2) {
                table.Rle = codes[0];
            } else {
                table.Table = &predefined;
            }
            return table;
        }

        size_t WriteSequences(const std::vector<TSequence>& seqs, ui8* out, TSequenceCodes& codes) {
            const size_t n = seqs.size();
            ui8* op = out;
            // The count takes one byte below 128, two below 0x7F00 (300 gives 81 2C), and
            // otherwise FF followed by n - 0x7F00 in 16 bits.
            if (n < 128) {
                *op++ = static_cast<ui8>(n);
            } else if (n < 0x7F00) {
                *op++ = static_cast<ui8>(0x80 + (n >> 8));
                *op++ = static_cast<ui8>(n);
            } else {
                *op++ = 0xFF;
                WriteLE16(op, static_cast<ui32>(n - 0x7F00));
                op += 2;
            }
            // An empty sequence section is just the count byte.
            if (n == 0) {
                return op - out;
            }

            codes.LL.resize(n);
            codes.ML.resize(n);
            codes.OF.resize(n);
            codes.OFExtra.resize(n);
            TRepeatOffsets reps;
            for (size_t i = 0; i < n; ++i) {
                codes.LL[i] = static_cast<ui8>(LLCode(seqs[i].LitLen));
                // Match lengths are coded as length minus 3.
                codes.ML[i] = static_cast<ui8>(MLCode(seqs[i].MatchLen - 3));
                // The offset value plus 1 splits into a code (its highest bit) and the bits below.
                // Value 102 gives 103, code 6 and extra 39; value 0 gives code 0 and no extra
                // bits.
                const ui32 s = reps.Value(seqs[i].Offset, seqs[i].LitLen) + 1;
                const unsigned code = HighBit(s);
                codes.OF[i] = static_cast<ui8>(code);
                codes.OFExtra[i] = s - (1u << code);
            }

            const TDefaultTables& defaults = DefaultTables();
            const TFieldTable ll = ChooseTable(codes.LL, defaults.LL);
            const TFieldTable of = ChooseTable(codes.OF, defaults.OF);
            // The mode byte written next holds literal lengths in bits 7-6, offsets in 5-4 and
            // match lengths in 3-2. RLE code bytes follow in that same order.
            const TFieldTable ml = ChooseTable(codes.ML, defaults.ML);
            *op++ = static_cast<ui8>(ll.Mode() << 6 | of.Mode() << 4 | ml.Mode() << 2);
            for (const TFieldTable* table : {&ll, &of, &ml}) {
                if (!table->Table) {
                    *op++ = table->Rle;
                }
            }

            TBitWriter writer(op);
            auto writeExtras = [&](size_t i) {
                const unsigned llCode = codes.LL[i];
                const unsigned mlCode = codes.ML[i];
                writer.Add(seqs[i].LitLen - LLBase[llCode], LLBits[llCode]);
                writer.Add(seqs[i].MatchLen - 3 - MLBase[mlCode], MLBits[mlCode]);
                writer.Add(codes.OFExtra[i], codes.OF[i]);
            };
            // The bitstream runs from the last sequence to the first, so the decoder, reading
            // backward, meets the first sequence first. The last sequence only sets the initial
            // states and writes its extra bits.
            size_t last = n - 1;
            unsigned llState = ll.Start(codes.LL[last]);
            unsigned ofState = of.Start(codes.OF[last]);
            unsigned mlState = ml.Start(codes.ML[last]);
            writeExtras(last);
            for (size_t i = last; i-- > 0;) {
                // Per sequence: offset, match and literal states, then the extras. Reading
                // backward takes them in the opposite order.
                ofState = of.Encode(writer, codes.OF[i], ofState);
                mlState = ml.Encode(writer, codes.ML[i], mlState);
                llState = ll.Encode(writer, codes.LL[i], llState);
                writeExtras(i);
            }
            // The final states go last, with literal length on top, so they are the first fields
            // read.
            ml.WriteState(writer, mlState);
            of.WriteState(writer, ofState);
            ll.WriteState(writer, llState);
            op += writer.Finish();
            return op - out;
        }

        // ---- match finding ----

        enum EStrategy {
            S_Fast,
            S_Greedy,
            S_Lazy,
            S_Lazy2,
        };

        struct TLevelParams {
            unsigned WindowLog;  // largest, for inputs of unknown or large size
            EStrategy Strategy;
            // Shortest match kept, and also the number of bytes hashed.
            unsigned MinMatch;
            unsigned HashLog;
            unsigned ChainLog;
            // Chain candidates tried per search. A match of NiceLength or more ends the search
            // early.
            unsigned Depth;
            unsigned NiceLength;
        };

        // Entry 0 is never read, because Compress clamps levels to 1 or more.
        constexpr TLevelParams LevelParams[MaxLevel + 1] = {
            {19, S_Fast, 5, 16, 0, 1, 0},         // unused
            {19, S_Fast, 4, 16, 0, 1, 0},         // 1
            {19, S_Fast, 4, 17, 0, 1, 0},         // 2
            {20, S_Greedy, 5, 17, 16, 4, 32},     // 3
            {20, S_Greedy, 5, 17, 17, 8, 32},     // 4
            {20, S_Lazy, 5, 18, 17, 8, 32},       // 5
            {21, S_Lazy, 5, 18, 18, 16, 48},      // 6
            {21, S_Lazy, 4, 18, 18, 16, 64},      // 7
            {21, S_Lazy2, 4, 19, 19, 16, 64},     // 8
            {21, S_Lazy2, 4, 19, 19, 24, 96},     // 9
            {21, S_Lazy2, 4, 20, 20, 32, 128},    // 10
            {22, S_Lazy2, 4, 20, 20, 40, 128},    // 11
            {22, S_Lazy2, 4, 20, 20, 48, 192},    // 12
            {22, S_Lazy2, 4, 20, 20, 56, 256},    // 13
            {22, S_Lazy2, 4, 20, 20, 64, 256},    // 14
            {22, S_Lazy2, 4, 20, 21, 64, 384},    // 15
            {23, S_Lazy2, 4, 21, 21, 80, 512},    // 16
            {23, S_Lazy2, 4, 21, 21, 96, 512},    // 17
            {23, S_Lazy2, 4, 21, 21, 112, 768},   // 18
            {23, S_Lazy2, 4, 21, 21, 128, 1024},  // 19
            {25, S_Lazy2, 4, 21, 22, 128, 1024},  // 20
            {26, S_Lazy2, 4, 21, 22, 128, 2048},  // 21
            {27, S_Lazy2, 4, 21, 22, 128, 4096},  // 22
        };

        struct TMatch {
            size_t Len = 0;
            size_t Offset = 0;
        };

        class TMatchFinder {
        public:
            // Offsets are capped by the window and by 2^27 - 4.
            TMatchFinder(const ui8* src, size_t len, const TLevelParams& params, unsigned windowLog)
                : Src_(src)
                , Params_(params)
                , MaxDistance_(std::min<size_t>(size_t(1) << windowLog, (size_t(1) << 27) - 4)) {
                // Tables no larger than the input needs.
                const unsigned inputLog =
                    len > 1 ? HighBit(static_cast<ui32>(std::min<size_t>(len - 1, 1u << 30))) + 1 : 1;
                // inputLog is the bits needed to index the input: 1000 bytes give HighBit(999) + 1
                // = 10. The hash table shrinks to twice that span but never below 2^10, so level
                // 19 on 1000 bytes uses 2^11 slots instead of 2^21.
                HashLog_ = std::max(10u, std::min(params.HashLog, inputLog + 1));
                Hash_.assign(size_t(1) << HashLog_, 0);
                // Only chain strategies keep a chain, a ring of 2^ChainLog links indexed by
                // position.
                if (params.Strategy != S_Fast) {
                    ChainLog_ = std::max(10u, std::min(params.ChainLog, inputLog));
                    Chain_.assign(size_t(1) << ChainLog_, 0);
                }
            }

            // Sequences of the block [begin, end), appending its literals.
            void Parse(size_t begin, size_t end, std::vector<TSequence>& seqs, std::vector<ui8>& literals) {
                seqs.clear();
                literals.clear();
                size_t anchor = begin;
                size_t ip = begin;
                size_t lastOffset = 1;  // the decoder's repeat offsets restart in every block
                // Matches start at least EndMargin bytes before the block's end,
                // which also keeps the 8-byte reads in bounds.
                const size_t limit = end - begin > EndMargin ? end - EndMargin : begin;
                while (ip < limit) {
                    TMatch match;
                    // A match at the last offset is tried first, needing 4 equal bytes.
                    if (ip >= lastOffset && Read32(Src_ + ip) == Read32(Src_ + ip - lastOffset)) {
                        match.Offset = lastOffset;
                        match.Len = 4 + Extend(ip + 4, ip + 4 - lastOffset, end);
                    } else {
                        match = Find(ip, end);
                    }
                    if (match.Len < Params_.MinMatch) {
                        // Without a match, the fast strategy steps further as the literal run
                        // grows: 300 bytes since the last match give steps of 3.
                        ip += Params_.Strategy == S_Fast ? 1 + ((ip - anchor) >> 7) : 1;
                        continue;
                    }
                    // Lazy and Lazy2 look one or two positions ahead and move only for a clearly
                    // better match, whose skipped byte then becomes a literal.
                    if (Params_.Strategy >= S_Lazy) {
                        for (unsigned step = 0; step < (Params_.Strategy == S_Lazy2 ? 2u : 1u) && ip + 1 < limit;
                             ++step) {
                            const TMatch next = Find(ip + 1, end);
                            if (next.Len > match.Len && Gain(next) > Gain(match) + 4) {
                                match = next;
                                ++ip;
                            } else {
                                break;
                            }
                        }
                    }
                    // Growing backward stops at the previous match's end (anchor) and wherever the
                    // reference would fall before position 0.
                    size_t start = ip;
                    // Take back bytes that match before the found start.
                    while (start > anchor && start > match.Offset &&
                           Src_[start - 1] == Src_[start - 1 - match.Offset]) {
                        --start;
                        ++match.Len;
                    }
                    literals.insert(literals.end(), Src_ + anchor, Src_ + start);
                    seqs.push_back({static_cast<ui32>(start - anchor), static_cast<ui32>(match.Len),
                                    static_cast<ui32>(match.Offset)});
                    // This offset is the repeat candidate for the next position.
                    lastOffset = match.Offset;
                    const size_t matchEnd = start + match.Len;
                    if (Params_.Strategy == S_Fast) {
                        // The fast strategy indexes only two positions per match, near its start
                        // and its end. Chain strategies insert every skipped position at the next
                        // Find.
                        if (start + 2 < limit) {
                            Insert(start + 2);
                        }
                        if (matchEnd - 2 < limit && matchEnd - 2 > start + 2) {
                            Insert(matchEnd - 2);
                        }
                    }
                    ip = matchEnd;
                    anchor = ip;
                }
                // The block's last bytes, including everything from limit on, go out as literals.
                literals.insert(literals.end(), Src_ + anchor, Src_ + end);
            }

        private:
            // Bits saved, roughly: 4 per matched byte, minus the offset's cost.
            static long Gain(const TMatch& m) noexcept {
                // A 6-byte match at offset 1000 gains 24 - HighBit(1003) = 24 - 9 = 15.
                return static_cast<long>(m.Len) * 4 - HighBit(static_cast<ui32>(m.Offset) + 3);
            }

            size_t HashAt(size_t pos) const noexcept {
                // Hashes the first MinMatch bytes. On a little-endian host, the left shift drops
                // the rest of the 8-byte read.
                const unsigned mm = std::min(Params_.MinMatch, 8u);
                const ui64 value = Read64(Src_ + pos) << (64 - 8 * mm);
                return (value * 0xCF1BBCDCB7A56463ULL) >> (64 - HashLog_);
            }

            void Insert(size_t pos) noexcept {
                const size_t h = HashAt(pos);
                if (!Chain_.empty()) {
                    // The new position links to its bucket's previous head. Ring slots are shared
                    // by positions 2^ChainLog apart.
                    Chain_[pos & ((size_t(1) << ChainLog_) - 1)] = Hash_[h];
                }
                Hash_[h] = static_cast<ui32>(pos);
            }

            // Chains link every position once, in order: a position inserted
            // twice would point at itself.
            void InsertUpTo(size_t target) noexcept {
                // NextToInsert_ only grows, across blocks too, so each position enters once and
                // links always point back.
                for (; NextToInsert_ < target; ++NextToInsert_) {
                    Insert(NextToInsert_);
                }
            }

            size_t Extend(size_t ip, size_t ref, size_t end) const noexcept {
                size_t len = 0;
                // Compares eight bytes at a time while a full read stays before end. On a
                // little-endian host the lowest set bit of the XOR lies in the first differing
                // byte, so ctz / 8 counts the equal bytes.
                while (ip + len + 8 <= end) {
                    const ui64 diff = Read64(Src_ + ip + len) ^ Read64(Src_ + ref + len);
                    if (diff) {
                        return len + (__builtin_ctzll(diff) >> 3);
                    }
                    len += 8;
                }
                // The tail goes byte by byte, so a match never passes end.
                while (ip + len < end && Src_[ip + len] == Src_[ref + len]) {
                    ++len;
                }
                return len;
            }

            TMatch Find(size_t ip, size_t end) noexcept {
                TMatch best;
                const size_t h = HashAt(ip);
                size_t candidate = Hash_[h];
                if (Chain_.empty()) {
                    // The fast strategy checks a single candidate, the bucket's previous entry,
                    // and ip replaces it.
                    Hash_[h] = static_cast<ui32>(ip);
                    // An untouched slot reads as position 0 and yields a match only if those bytes
                    // really equal.
                    if (candidate < ip && ip - candidate <= MaxDistance_ &&
                        Read32(Src_ + candidate) == Read32(Src_ + ip)) {
                        best.Len = 4 + Extend(ip + 4, candidate + 4, end);
                        best.Offset = ip - candidate;
                    }
                    return best;
                }
                const size_t chainMask = (size_t(1) << ChainLog_) - 1;
                const size_t chainSize = chainMask + 1;
                // Every earlier position is linked first, and the head is read before ip itself is
                // inserted. The walk therefore starts at the nearest earlier position with this
                // hash.
                InsertUpTo(ip);
                candidate = Hash_[h];
                InsertUpTo(ip + 1);
                for (unsigned tries = 0; tries < Params_.Depth; ++tries) {
                    // Stops at candidates not before ip, beyond the window, or older than the
                    // ring, whose links may already be overwritten.
                    if (candidate >= ip || ip - candidate > MaxDistance_ || ip - candidate >= chainSize) {
                        break;
                    }
                    // Quick filter: a candidate can beat best only if it also matches at offset
                    // best.Len.
                    if (Src_[candidate + best.Len] == Src_[ip + best.Len] &&
                        Read32(Src_ + candidate) == Read32(Src_ + ip)) {
                        const size_t len = 4 + Extend(ip + 4, candidate + 4, end);
                        if (len > best.Len) {
                            best.Len = len;
                            best.Offset = ip - candidate;
                            if (len >= Params_.NiceLength || ip + len >= end) {
                                break;
                            }
                        }
                    }
                    const size_t next = Chain_[candidate & chainMask];
                    // Links must point backward. One that does not was overwritten or comes from
                    // an untouched slot, and it ends the walk.
                    if (next >= candidate) {
                        break;
                    }
                    candidate = next;
                }
                return best;
            }

            const ui8* Src_;
            const TLevelParams& Params_;
            size_t MaxDistance_;
            unsigned HashLog_ = 0;
            unsigned ChainLog_ = 0;
            size_t NextToInsert_ = 0;
            std::vector<ui32> Hash_;
            std::vector<ui32> Chain_;
        };

        // The 0.6 compressor's window for a known size: the level's window,
        // shrunk to the input.
        unsigned WindowLogFor(const TLevelParams& params, size_t len) noexcept {
            // An empty input keeps the level's window.
            if (len == 0) {
                return params.WindowLog;
            }
            const unsigned needed = len > 1 ? HighBit(static_cast<ui32>(std::min<size_t>(len - 1, 1u << 30))) + 1 : 0;
            // The smallest window covering the input, kept between 2^12 and the level's own: 1000
            // bytes give 12, and 300000 bytes give 19.
            return std::max(12u, std::min(params.WindowLog, needed));
        }

        size_t WriteBlockHeader(ui8* out, EBlockType type, size_t size) noexcept {
            // Type in the top 2 bits, size in the next 19, which is enough for 128 KiB.
            out[0] = static_cast<ui8>(type << 6 | ((size >> 16) & 7));
            out[1] = static_cast<ui8>(size >> 8);
            out[2] = static_cast<ui8>(size);
            return 3;
        }
    }  // namespace

    size_t Compress(void* dst, size_t room, const void* src, size_t len, int level) {
        // Out-of-range levels clamp, so 0 encodes as level 1.
        level = std::clamp(level, 1, MaxLevel);
        const TLevelParams& params = LevelParams[level];
        ui8* const out = static_cast<ui8*>(dst);
        const ui8* const in = static_cast<const ui8*>(src);
        const unsigned windowLog = WindowLogFor(params, len);
        // The size field is absent for empty input, 1 byte below 256, 2 bytes up to 65791 (stored
        // minus 256), and otherwise 8 bytes. 1000 bytes give a 7-byte header storing 744.
        const unsigned fcsId = (len > 0) + (len >= 256) + (len >= 65792);
        const size_t headerSize = 5 + (fcsId == 3 ? 8 : fcsId);
        // Room for the header and the 3-byte end block, which together make the smallest frame: 8
        // bytes for an empty input.
        if (room < headerSize + 3) {
            return 0;
        }
        out[0] = static_cast<ui8>(FrameMagic);
        out[1] = static_cast<ui8>(FrameMagic >> 8);
        out[2] = static_cast<ui8>(FrameMagic >> 16);
        out[3] = static_cast<ui8>(FrameMagic >> 24);
        // Frame descriptor: the size form in the top 2 bits, and the window log minus 12 below it.
        out[4] = static_cast<ui8>(fcsId << 6 | (windowLog - 12));
        size_t op = 5;
        if (fcsId == 1) {
            out[op++] = static_cast<ui8>(len);
        } else if (fcsId == 2) {
            WriteLE16(out + op, static_cast<ui32>(len - 256));
            op += 2;
        } else if (fcsId == 3) {
            for (int i = 0; i < 8; ++i) {
                out[op++] = static_cast<ui8>(static_cast<ui64>(len) >> (8 * i));
            }
        }

        // Blocks never exceed the window, so a 12-bit window gives 4096-byte blocks.
        const size_t blockSize = std::min(MaxBlockSize, size_t(1) << windowLog);
        // Positions are kept in 32 bits; beyond that the input is stored as is.
        const bool findMatches = len < (size_t(1) << 32) - MaxBlockSize;
        std::unique_ptr<TMatchFinder> finder;
        std::vector<TSequence> seqs;
        std::vector<ui8> literals;
        std::vector<ui8> body;
        std::vector<ui8> scratch;
        TSequenceCodes codes;
        // One finder serves every block, so matches can reach into earlier blocks within the
        // window.
        if (findMatches && len > 0) {
            finder = std::make_unique<TMatchFinder>(in, len, params, windowLog);
            // A single body buffer, reused by every block.
            body.resize(blockSize * 2 + 1024);
        }
        for (size_t begin = 0; begin < len; begin += blockSize) {
            const size_t end = std::min(len, begin + blockSize);
            const size_t blockLen = end - begin;
            size_t bodySize = 0;
            if (finder) {
                finder->Parse(begin, end, seqs, literals);
                // Literals never exceed the block, and each sequence takes at
                // most 12 bytes, so the body buffer holds both.
                if (body.size() < blockLen + 64 + seqs.size() * 12) {
                    body.resize(blockLen + 64 + seqs.size() * 12);
                }
                bodySize = WriteLiterals(literals.data(), literals.size(), body.data(), scratch);
                bodySize += WriteSequences(seqs, body.data() + bodySize, codes);
            }
            // A block is kept compressed only when its body has at least 3 bytes and is smaller
            // than both the slice and 128 KiB. Otherwise the slice is copied raw.
            const bool compressed = finder && bodySize >= 3 && bodySize < blockLen && bodySize < MaxBlockSize;
            const size_t payload = compressed ? bodySize : blockLen;
            // Room for this block plus the end block is required. Otherwise 0 is returned, which
            // the codec reports as a too-small destination.
            if (room - op < 3 + payload + 3) {
                return 0;
            }
            op += WriteBlockHeader(out + op, compressed ? BT_Compressed : BT_Raw, payload);
            std::memcpy(out + op, compressed ? body.data() : in + begin, payload);
            op += payload;
        }
        // The end block closes the frame, for empty input too.
        op += WriteBlockHeader(out + op, BT_End, 0);
        return op;
    }
}  // namespace NZstd06
