#include "library/cpp/json/utf8.h"

#include <cstring>

namespace NJson {
    namespace {
        // The first byte at or after `p` that is not ASCII, or `end`.
        // Texts are mostly ASCII, so whole runs of 32 bytes are skipped.
        const unsigned char* SkipAscii(const unsigned char* p, const unsigned char* end) noexcept {
            for (ui64 words[4]; end - p >= 32; p += 32) {
                std::memcpy(words, p, sizeof(words));
                if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) {
                    break;
                }
            }
            while (p != end && *p < 0x80) {
                ++p;
            }
            return p;
        }
    }  // namespace

    bool IsUtf8(TStringBuf text, EUtf8Surrogates surrogates) noexcept {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
        const unsigned char* const end = p + text.size();
        const unsigned char highAfterED = surrogates == EUtf8Surrogates::Refuse ? 0x9F : 0xBF;
        while ((p = SkipAscii(p, end)) != end) {
            const unsigned char lead = *p;
            // The second byte's range depends on the lead; the rest are any
            // continuation byte.
            size_t size = 0;
            unsigned char low = 0x80;
            unsigned char high = 0xBF;
            if (lead >= 0xC2 && lead <= 0xDF) {
                size = 2;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                size = 3;
                low = lead == 0xE0 ? 0xA0 : low;            // overlong below
                high = lead == 0xED ? highAfterED : high;  // surrogates above
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                size = 4;
                low = lead == 0xF0 ? 0x90 : low;    // overlong below
                high = lead == 0xF4 ? 0x8F : high;  // beyond U+10FFFF above
            } else {
                return false;
            }
            if (static_cast<size_t>(end - p) < size || p[1] < low || p[1] > high) {
                return false;
            }
            for (size_t i = 2; i < size; ++i) {
                if ((p[i] & 0xC0) != 0x80) {
                    return false;
                }
            }
            p += size;
        }
        return true;
    }
}  // namespace NJson
