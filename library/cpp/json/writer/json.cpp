#include "library/cpp/json/writer/json.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace NJsonWriter {
    namespace {
        constexpr TStringBuf SourcePath = "library/cpp/json/writer/json";
        constexpr char HexDigits[] = "0123456789ABCDEF";

        constexpr std::array<bool, 256> MakeEscapedChars() {
            std::array<bool, 256> table{};
            for (int ch = 0; ch < 0x20; ++ch) {
                table[ch] = true;
            }
            for (unsigned char ch : {'"', '&', '\'', '/', '<', '>', '\\'}) {
                table[ch] = true;
            }
            table[0xE2] = true;
            return table;
        }

        const char* EntityName(EJsonEntity entity) noexcept {
            switch (entity) {
                case JE_OUTER_SPACE:
                    return "JE_OUTER_SPACE";
                case JE_LIST:
                    return "JE_LIST";
                case JE_OBJECT:
                    return "JE_OBJECT";
                case JE_PAIR:
                    return "JE_PAIR";
            }
            return "?";
        }

        TError ErrorAt(int line) {
            return TThrowLocation{SourcePath, line} + TError();
        }
    }  // namespace

    constinit const std::array<bool, 256> EscapedChars = MakeEscapedChars();

    TWriter::TWriter(IOutputStream* out) : Out_(out) {
        Stack_.Push(JE_OUTER_SPACE);
    }

    TWriter::~TWriter() = default;

    void TWriter::ThrowStackEmpty() {
        throw ErrorAt(62) << "JSON writer: stack empty";
    }

    void TWriter::ThrowValueInObject() {
        throw ErrorAt(124) << "JSON writer: value written, but expected a key:value pair";
    }

    void TWriter::Grow(size_t len) {
        // A first text of a few hundred bytes fits without growing again.
        if (len > SIZE_MAX - Buf_.Size()) {
            throw std::bad_alloc();
        }
        Buf_.Reserve(std::max<size_t>(Buf_.Size() + len, 256));
    }

    void TWriter::ThrowKeyOutsideObject() {
        throw ErrorAt(132) << "JSON writer: key written outside of an object";
    }

    void TWriter::ThrowUnexpected(EJsonEntity top) {
        throw ErrorAt(80) << "JSON writer: unexpected value " << EntityName(top) << " on the stack";
    }

    namespace {
        // What a byte becomes: 0 itself, 'u' "\u00XX", 'x' maybe a line
        // separator (0xE2), any other the letter after a backslash.
        constexpr std::array<char, 256> MakeEscapes() {
            std::array<char, 256> table{};
            for (int ch = 0; ch < 0x20; ++ch) {
                table[ch] = 'u';
            }
            table['\b'] = 'b';
            table['\t'] = 't';
            table['\n'] = 'n';
            table['\f'] = 'f';
            table['\r'] = 'r';
            table['"'] = '"';
            table['\\'] = '\\';
            table[0xE2] = 'x';
            return table;
        }
        constexpr std::array<char, 256> Escapes = MakeEscapes();

        ui64 Load(const unsigned char* p) noexcept {
            ui64 word;
            std::memcpy(&word, p, 8);
            return word;
        }

        void Store(char* out, ui64 word) noexcept {
            std::memcpy(out, &word, 8);
        }

#if defined(__SSE2__)
        // Byte i of a word is marked by bit i of its mask.
        constexpr unsigned MarkShift = 0;

        // The marks of the bytes that are below 0x20, '"', '\\' or 0xE2.
        [[gnu::always_inline]] inline ui64 StopMask(__m128i bytes) noexcept {
            const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
            const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
            const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
            const __m128i separator = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(0xE2)));
            const __m128i any = _mm_or_si128(_mm_or_si128(control, quote), _mm_or_si128(backslash, separator));
            return static_cast<ui64>(_mm_movemask_epi8(any));
        }

        // The same of the eight bytes of a little-endian word.
        [[gnu::always_inline]] inline ui64 StopMask(ui64 word) noexcept {
            return StopMask(_mm_cvtsi64_si128(static_cast<long long>(word))) & 0xFF;
        }

        // Bytes copied and marked at once in the run of a long string.
        constexpr size_t Wide = 16;

        // Copies `Wide` bytes from `p` to `out`; their marks.
        [[gnu::always_inline]] inline ui64 CopyWide(const unsigned char* p, char* out) noexcept {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
            return StopMask(bytes);
        }

        // The marks of the first `len` (1 to 7) bytes.
        [[gnu::always_inline]] inline ui64 FirstBytes(size_t len) noexcept {
            return (1ULL << len) - 1;
        }
#else
        // Byte i of a word is marked by bit 8 * i + 7 of its mask.
        constexpr unsigned MarkShift = 3;
        constexpr ui64 Ones = 0x0101010101010101ULL;
        constexpr ui64 HighBits = 0x8080808080808080ULL;

        // The high bit of every byte of the little-endian word that is below
        // 0x20, '"', '\\' or 0xE2. Borrows may mark more bytes above a marked
        // one, never below it: the lowest mark is exact.
        [[gnu::always_inline]] inline ui64 StopMask(ui64 word) noexcept {
            const auto zeroIn = [](ui64 x) { return (x - Ones) & ~x & HighBits; };
            const ui64 below = (word - Ones * 0x20) & ~word;
            return (below & HighBits) | zeroIn(word ^ (Ones * '"')) | zeroIn(word ^ (Ones * '\\')) |
                   zeroIn(word ^ (Ones * 0xE2));
        }

        // The marks of the first `len` (1 to 7) bytes.
        [[gnu::always_inline]] inline ui64 FirstBytes(size_t len) noexcept {
            return ~0ULL >> (8 * (8 - len));
        }

        // Without vectors a run goes a word at a time.
        constexpr size_t Wide = 8;

        [[gnu::always_inline]] inline ui64 CopyWide(const unsigned char* p, char* out) noexcept {
            const ui64 word = Load(p);
            Store(out, word);
            return StopMask(word);
        }
#endif

        // Writes what the byte at `p` becomes; advances both.
        [[gnu::always_inline]] inline void EscapeOne(const unsigned char*& p, const unsigned char* end,
                                                     char*& out) noexcept {
            const unsigned char ch = *p;
            const char code = Escapes[ch];
            if (code == 0) {
                *out++ = static_cast<char>(ch);
                ++p;
            } else if (code == 'x') {
                // U+2028 and U+2029 end a line in JavaScript source.
                if (end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
                    std::memcpy(out, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
                    out += 6;
                    p += 3;
                } else {
                    *out++ = static_cast<char>(ch);
                    ++p;
                }
            } else if (code == 'u') {
                std::memcpy(out, "\\u00", 4);
                out[4] = HexDigits[ch >> 4];
                out[5] = HexDigits[ch & 0xF];
                out += 6;
                ++p;
            } else {
                out[0] = '\\';
                out[1] = code;
                out += 2;
                ++p;
            }
        }

        // The 1 to 7 bytes at `p` in the low bytes of a word, the others zero,
        // read without touching a byte past them.
        [[gnu::always_inline]] inline ui64 LoadShort(const unsigned char* p, size_t len) noexcept {
            if (len >= 4) {
                ui32 low;
                ui32 high;
                std::memcpy(&low, p, 4);
                std::memcpy(&high, p + len - 4, 4);
                return low | (ui64(high) << (8 * (len - 4)));
            }
            return p[0] | (ui64(p[len / 2]) << (8 * (len / 2))) | (ui64(p[len - 1]) << (8 * (len - 1)));
        }

        // Room kept past the output while escaping: the closing quote, a colon
        // and the spare bytes of a whole word stored past the end.
        constexpr size_t Spare = 10;
        // The most one input byte grows by when escaped ("\u00XX").
        constexpr size_t MaxGrowth = 5;
        // How many input bytes' worst growth is reserved at once.
        constexpr size_t EscapeChunk = 4096;
    }  // namespace

    char* TWriter::GrowWithin(char* out, size_t len) {
        // The string in progress is not committed: a failure leaves the text
        // as it was before it.
        const size_t committed = Buf_.Size();
        const size_t written = out - Buf_.Data();
        Buf_.SetSize(written);
        try {
            Grow(len);
        } catch (...) {
            Buf_.SetSize(committed);
            throw;
        }
        Buf_.SetSize(committed);
        return Buf_.Data() + written;
    }

    void TWriter::AppendQuoted(TStringBuf text, bool colon) {
        const unsigned char* const begin = reinterpret_cast<const unsigned char*>(text.data());
        const unsigned char* const end = begin + text.size();
        const unsigned char* p = begin;
        // Room for the text without escapes; an escape asks for more. Kept
        // true: limit - out >= (end - p) + Spare.
        char* out = Room(text.size() + 1 + Spare);
        const char* limit = Buf_.Data() + Buf_.Capacity();
        *out++ = '"';
        // Sixteen or eight bytes at a time: stored as they are, then taken up
        // to the first one that needs a look.
        while (p != end) {
            const size_t left = end - p;
            ui64 mask;
            size_t take;
            if (left >= Wide) {
                mask = CopyWide(p, out);
                take = Wide;
            } else if (left >= 8) {
                const ui64 word = Load(p);
                Store(out, word);
                mask = StopMask(word);
                take = 8;
            } else {
                // The word that ends with the text, shifted down, when the
                // text is that long.
                const ui64 word = end - begin >= 8 ? Load(end - 8) >> (8 * (8 - left)) : LoadShort(p, left);
                Store(out, word);
                mask = StopMask(word) & FirstBytes(left);
                take = left;
            }
            if (mask == 0) {
                p += take;
                out += take;
                continue;
            }
            const size_t clean = static_cast<size_t>(__builtin_ctzll(mask)) >> MarkShift;
            p += clean;
            out += clean;
            const size_t rest = end - p;
            if (static_cast<size_t>(limit - out) < rest + Spare + MaxGrowth) [[unlikely]] {
                out = GrowWithin(out, rest + Spare + MaxGrowth * std::min(rest, EscapeChunk));
                limit = Buf_.Data() + Buf_.Capacity();
            }
            EscapeOne(p, end, out);
        }
        *out++ = '"';
        if (colon) {
            *out++ = ':';
        }
        Buf_.SetSize(out - Buf_.Data());
    }

    void TWriter::FlushTo(IOutputStream* out) {
        if (Out_) {
            throw ErrorAt(486) << "JSON writer: FlushTo() called but writing to an external stream";
        }
        if (!out) {
            return;  // nowhere to put it: the text stays
        }
        if (!Buf_.Empty()) {
            out->Write(Buf_.Data(), Buf_.Size());
        }
        Buf_.Clear();
    }
}  // namespace NJsonWriter
