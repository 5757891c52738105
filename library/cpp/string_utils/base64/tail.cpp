/*
 * Holds the shared tables and the group-by-group tails of the codec members. DecodeTable maps each
 * byte to its 6-bit value or to BadChar or PadChar, and EncodeAlphabet maps 6-bit values to the
 * standard letters. DecodeTail and EncodeTail handle whatever the bulk loops leave. They add to
 * *outLen instead of setting it, so a member sets it to 0 first and the tail's count follows the
 * bulk count.
 */
#include "library/cpp/string_utils/base64/tail.h"

namespace NBase64 {
    namespace {
        // Built at compile time so that DecodeTable can be constinit.
        constexpr TDecodeTable MakeDecodeTable() {
            TDecodeTable table{};
            for (ui8& value : table.Values) {
                // Every byte starts as BadChar; only the letters and the padding pair are
                // overwritten.
                value = BadChar;
            }
            for (int i = 0; i < 26; ++i) {
                table.Values['A' + i] = static_cast<ui8>(i);
                table.Values['a' + i] = static_cast<ui8>(26 + i);
            }
            for (int i = 0; i < 10; ++i) {
                table.Values['0' + i] = static_cast<ui8>(52 + i);
            }
            const auto both = [&table](char first, char second, ui8 value) {
                table.Values[static_cast<ui8>(first)] = table.Values[static_cast<ui8>(second)] = value;
            };
            both('+', '-', 62);
            both('/', '_', 63);
            // '=' and ',' both stand for padding.
            both('=', ',', PadChar);
            return table;
        }

        ui8 Lookup(char ch) noexcept {
            // The cast to ui8 sends characters above 127 to entries 128 to 255 instead of a
            // negative index.
            return DecodeTable.Values[static_cast<ui8>(ch)];
        }
    }  // namespace

    // Being constinit, the table is filled before any dynamic initializer runs, including those of
    // function statics that decode.
    constinit const TDecodeTable DecodeTable = MakeDecodeTable();

    constinit const char EncodeAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    // Reads groups of 4 characters and writes each byte as soon as its two letters are known, so a
    // group that stops early still keeps its complete bytes. An empty input returns true and adds
    // 0.
    bool DecodeTail(const char* src, size_t len, ui8* out, size_t* outLen) noexcept {
        ui8* const start = out;
        bool ok = true;
        for (;; src += 4, len -= 4) {
            if (len == 0) {
                break;
            }
            const ui8 a = Lookup(src[0]);
            // A bad character or padding in the first place gives false with nothing from this
            // group.
            if (a >= 64) {
                ok = false;
                break;
            }
            // Leaves ok true, so a trailing single letter is dropped without failure.
            if (len == 1) {
                break;  // a lone letter carries no whole byte
            }
            const ui8 b = Lookup(src[1]);
            if (b >= 64) {
                ok = false;
                break;
            }
            *out++ = static_cast<ui8>(a << 2 | b >> 4);
            // Two letters without padding, as in the unpadded "QQ", give one byte and success.
            if (len == 2) {
                break;
            }
            const ui8 c = Lookup(src[2]);
            if (c >= 64) {
                // Padding in the third place ends decoding with success and no look at the fourth
                // character, so "QQ==QUJD" gives only "A".
                ok = c == PadChar;
                break;
            }
            *out++ = static_cast<ui8>(b << 4 | c >> 2);
            if (len == 3) {
                break;
            }
            const ui8 d = Lookup(src[3]);
            if (d >= 64) {
                ok = d == PadChar;
                break;
            }
            *out++ = static_cast<ui8>(c << 6 | d);
            if (len == 4) {
                break;
            }
        }
        *outLen += static_cast<size_t>(out - start);
        return ok;
    }

    void EncodeTail(const ui8* src, size_t len, char* out, size_t* outLen) noexcept {
        char* const start = out;
        for (; len >= 3; src += 3, len -= 3) {
            *out++ = EncodeAlphabet[src[0] >> 2];
            *out++ = EncodeAlphabet[(src[0] & 3) << 4 | src[1] >> 4];
            *out++ = EncodeAlphabet[(src[1] & 15) << 2 | src[2] >> 6];
            *out++ = EncodeAlphabet[src[2] & 63];
        }
        // For example, "f" (0x66) gives 0x66 >> 2 = 25 'Z' and (0x66 & 3) << 4 = 32 'g', so
        // "Zg==".
        if (len == 1) {
            *out++ = EncodeAlphabet[src[0] >> 2];
            *out++ = EncodeAlphabet[(src[0] & 3) << 4];
            *out++ = '=';
            *out++ = '=';
        } else if (len == 2) {
            *out++ = EncodeAlphabet[src[0] >> 2];
            *out++ = EncodeAlphabet[(src[0] & 3) << 4 | src[1] >> 4];
            *out++ = EncodeAlphabet[(src[1] & 15) << 2];
            *out++ = '=';
        }
        *outLen += static_cast<size_t>(out - start);
    }
}  // namespace NBase64
