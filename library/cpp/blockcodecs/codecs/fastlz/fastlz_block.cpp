/*
 * Implements the FastLZ block encoder and decoder. FastLZCompress scans the input with a table of
 * the latest position for each 3-byte hash. It verifies and extends each candidate, then passes
 * literal gaps and matches to TWriter, which writes literal runs of up to 32 bytes and
 * level-dependent match instructions. The level is stamped into the first byte's top bits once the
 * block is complete. FastLZDecompress reads that level, then alternates literal runs and back
 * references, checking every read against the input's end and every write against room, and
 * returns 0 on any violation.
 */
#include "library/cpp/blockcodecs/codecs/fastlz/fastlz_block.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "util/system/types.h"

namespace NFastLZ {
    namespace {
        // A literal run's control byte holds length minus 1 in five bits, so one run carries 1 to
        // 32 bytes.
        constexpr size_t MaxRun = 32;
        constexpr size_t NearDistance = 8192;             // level 1; level 2 short form below it
        constexpr size_t FarDistance = 8191 + 65535 + 1;  // level 2 with the two extra bytes
        // Level 1 writes a long match as 9 plus one extra length byte, so 264 is its longest
        // match.
        constexpr size_t MaxLevel1Match = 9 + 255;
        // 2^14 slots of ui32 (64 KiB), indexed by a 3-byte hash.
        constexpr int HashLog = 14;

        ui32 Read3(const ui8* p) noexcept {
            // Little-endian whatever the host, with the top byte always zero.
            return p[0] | p[1] << 8 | static_cast<ui32>(p[2]) << 16;
        }

        ui32 Hash3(const ui8* p) noexcept {
            // Multiplicative hash keeping the top HashLog bits, so the slot index is below 16384.
            return (Read3(p) * 2654435761u) >> (32 - HashLog);
        }

        class TWriter {
        public:
            explicit TWriter(ui8* out) noexcept : Out_(out), Op_(out) {}

            // Splits a gap into runs of at most MaxRun: 70 bytes become runs of 32, 32 and 6,
            // costing 73 bytes. A count of 0 writes nothing.
            void Literals(const ui8* from, size_t count) noexcept {
                while (count) {
                    const size_t run = std::min(count, MaxRun);
                    *Op_++ = static_cast<ui8>(run - 1);
                    std::memcpy(Op_, from, run);
                    Op_ += run;
                    from += run;
                    count -= run;
                }
            }

            // distance >= 1, len >= 3; level 1 needs len <= 264 and distance <= 8192.
            void Match(int level, size_t distance, size_t len) noexcept {
                const size_t d = distance - 1;
                // At level 2 the code 8191 is reserved as the far escape, so every distance of
                // 8192 or more (d >= 8191) goes far. Level 1 writes d up to 8191 directly.
                const bool far = level == 2 && d >= NearDistance - 1;
                // The far form puts 31 in the control byte's low five bits and 255 in the offset
                // byte, the exact pattern the decoder tests for.
                const size_t code = far ? 31 << 8 | 255 : d;
                // Lengths 3 to 8 fit in the control byte's top three bits as 1 to 6. A value of 7
                // there means that length bytes follow.
                if (len <= 8) {
                    *Op_++ = static_cast<ui8>((len - 2) << 5 | code >> 8);
                } else {
                    *Op_++ = static_cast<ui8>(7 << 5 | code >> 8);
                    size_t rest = len - 9;
                    if (level == 1) {
                        *Op_++ = static_cast<ui8>(rest);
                    } else {
                        // Level 2 writes the excess in 255-byte steps: a 600-byte match has rest
                        // 591, written as 255, 255, 81. A rest of exactly 255 ends with a 0 byte.
                        for (; rest >= 255; rest -= 255) {
                            *Op_++ = 255;
                        }
                        *Op_++ = static_cast<ui8>(rest);
                    }
                }
                *Op_++ = static_cast<ui8>(code & 255);
                if (far) {
                    // The two extra bytes hold d - 8191 big-endian, at most 65535, which is why
                    // FarDistance is 73727.
                    const size_t x = d - (NearDistance - 1);
                    *Op_++ = static_cast<ui8>(x >> 8);
                    *Op_++ = static_cast<ui8>(x & 255);
                }
            }

            size_t Size() const noexcept { return Op_ - Out_; }

        private:
            ui8* Out_;
            ui8* Op_;
        };
    }  // namespace

    size_t FastLZBound(size_t len) noexcept {
        // Plain literals cost 33 bytes per 32, about 3%, which fits inside the 5% margin. The
        // 128-byte floor covers tiny inputs, where a run header is a large share: 10 bytes give
        // 128, and 1000 give 1050.
        return std::max<size_t>(len + len / 20, 128);
    }

    size_t FastLZCompress(int level, const void* in, size_t len, void* out) noexcept {
        const ui8* const src = static_cast<const ui8*>(in);
        if (len == 0) {
            return 0;
        }
        // Any level other than 2 encodes as level 1, including 0.
        level = level == 2 ? 2 : 1;
        TWriter writer(static_cast<ui8*>(out));
        const size_t maxDistance = level == 1 ? NearDistance : FarDistance;

        // Positions + 1, so 0 means empty; the table is small enough for the stack.
        ui32 table[size_t(1) << HashLog];
        // Cleared on every call, so matches never reach into a previous input.
        std::memset(table, 0, sizeof(table));

        size_t anchor = 0;
        size_t ip = 0;
        // The first instruction must be a literal run, and the last three bytes
        // cannot start a match.
        const size_t limit = len >= 4 ? len - 3 : 0;
        if (limit > 0) {
            // Starting the search at 1 makes byte 0 a literal. The first control byte is then
            // below 32, which leaves its top three bits free for the level mark set at the end.
            ip = 1;
        }
        while (ip < limit) {
            const ui32 h = Hash3(src + ip);
            const size_t candidate = table[h];
            // The slot always takes the newest position, so only the most recent earlier
            // occurrence of each hash is tried.
            table[h] = static_cast<ui32>(ip + 1);
            // Hashes collide, so the three bytes are compared before a candidate counts.
            if (candidate == 0 || Read3(src + candidate - 1) != Read3(src + ip)) {
                ++ip;
                continue;
            }
            const size_t ref = candidate - 1;
            const size_t distance = ip - ref;
            // A candidate beyond the level's reach (8192 back at level 1, 73727 at level 2) is
            // passed over.
            if (distance > maxDistance) {
                ++ip;
                continue;
            }
            size_t matchLen = 3;
            // Level 1 stops at 264 bytes, while level 2 may run to the input's end. The match may
            // overlap ip, which the decoder's byte-wise copy reproduces.
            const size_t maxLen = level == 1 ? std::min(len - ip, MaxLevel1Match) : len - ip;
            while (matchLen < maxLen && src[ref + matchLen] == src[ip + matchLen]) {
                ++matchLen;
            }
            // A far reference costs two more bytes: only worth it for longer matches.
            if (distance >= NearDistance && matchLen < 5) {
                ++ip;
                continue;
            }
            writer.Literals(src + anchor, ip - anchor);
            writer.Match(level, distance, matchLen);
            ip += matchLen;
            anchor = ip;
            // Remember where the match ended so the next one can start from it.
            if (ip < limit) {
                // Stores position ip - 1, in the plus-one form, under the hash of the match's last
                // byte and the two after it. Other positions inside the match are not indexed.
                table[Hash3(src + ip - 1)] = static_cast<ui32>(ip);
            }
        }
        // Flushes the tail. An input under 4 bytes becomes a single literal run here, and a match
        // ending at the input's end leaves nothing.
        writer.Literals(src + anchor, len - anchor);

        if (level == 2) {
            // Level 1's mark is 0 and needs no change. This line is reached only for non-empty
            // input, so out[0] exists and is a literal control byte.
            static_cast<ui8*>(out)[0] |= 1 << 5;
        }
        return writer.Size();
    }

    size_t FastLZDecompress(const void* in, size_t len, void* out, size_t room) noexcept {
        const ui8* ip = static_cast<const ui8*>(in);
        const ui8* const ipEnd = ip + len;
        ui8* const dst = static_cast<ui8*>(out);
        size_t op = 0;
        if (len == 0) {
            return 0;
        }
        // The top three bits give the level, 0 meaning 1 and 1 meaning 2. Any other value is
        // refused.
        const int level = (*ip >> 5) + 1;
        if (level > 2) {
            return 0;
        }
        // Masking to five bits makes the first instruction a literal run, whatever the top bits
        // hold.
        size_t ctrl = *ip++ & 31;
        while (true) {
            if (ctrl < 32) {
                const size_t run = ctrl + 1;
                // op never exceeds room, so room - op cannot wrap.
                if (static_cast<size_t>(ipEnd - ip) < run || room - op < run) {
                    return 0;
                }
                std::memcpy(dst + op, ip, run);
                ip += run;
                op += run;
            } else {
                size_t matchLen = (ctrl >> 5) + 2;
                size_t offset = (ctrl & 31) << 8;
                // A value of 7 in the top bits means one length byte at level 1, or a series of
                // bytes continued while they are 255 at level 2.
                if (matchLen == 9) {
                    if (level == 1) {
                        if (ip == ipEnd) {
                            return 0;
                        }
                        matchLen += *ip++;
                    } else {
                        ui8 code;
                        do {
                            if (ip == ipEnd) {
                                return 0;
                            }
                            code = *ip++;
                            matchLen += code;
                        } while (code == 255);
                    }
                }
                if (ip == ipEnd) {
                    return 0;
                }
                const ui8 low = *ip++;
                offset += low;
                // Only the exact escape pattern switches to the far form. At level 1 the same bits
                // are simply distance 8192.
                if (level == 2 && low == 255 && (ctrl & 31) == 31) {
                    if (ipEnd - ip < 2) {
                        return 0;
                    }
                    offset = (NearDistance - 1) + (static_cast<size_t>(ip[0]) << 8 | ip[1]);
                    ip += 2;
                }
                const size_t distance = offset + 1;
                // A reference before the output's start, or a copy past room, makes the block
                // malformed.
                if (distance > op || room - op < matchLen) {
                    return 0;
                }
                ui8* to = dst + op;
                const ui8* from = to - distance;
                // Overlapping copies go byte by byte, so each copied byte feeds the next: in 01 61
                // 62 e0 00 01, distance 2 and length 9 turn ab into abababababa.
                if (distance >= matchLen) {
                    std::memcpy(to, from, matchLen);
                } else {
                    for (size_t i = 0; i < matchLen; ++i) {
                        to[i] = from[i];
                    }
                }
                op += matchLen;
            }
            // A block may end only between instructions. A truncated instruction has already
            // returned 0 above.
            if (ip == ipEnd) {
                return op;
            }
            ctrl = *ip++;
        }
    }
}  // namespace NFastLZ
