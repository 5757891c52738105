#include "util/string/cast.h"

#include <cstring>

#include "util/generic/exception.h"

namespace {
    constexpr TThrowLocation NotEnoughRoomLocation{"util/string/cast", 467};

    // Digits go to the end of the scratch space first, then move to the front.
    size_t FormatDigits(ui64 value, char* buf, size_t len, bool& fits) noexcept {
        char scratch[20];
        char* pos = scratch + sizeof(scratch);
        size_t count = 0;
        do {
            if (count == len) {
                fits = false;
                return 0;
            }
            *--pos = static_cast<char>('0' + value % 10);
            value /= 10;
            ++count;
        } while (value);
        std::memcpy(buf, pos, count);
        fits = true;
        return count;
    }
}  // namespace

size_t FormatUnsignedDecimalN(ui64 value, char* buf, size_t len) {
    bool fits = false;
    const size_t count = FormatDigits(value, buf, len, fits);
    if (!fits) {
        throw NotEnoughRoomLocation + kexception() << "not enough room in buffer";
    }
    return count;
}

size_t FormatUnsignedDecimal(ui64 value, char* buf) noexcept {
    bool fits = false;
    return FormatDigits(value, buf, 20, fits);
}

size_t FormatSignedDecimal(i64 value, char* buf) noexcept {
    if (value < 0) {
        *buf = '-';
        // The magnitude of the most negative value is 2^63, which fits in ui64.
        return 1 + FormatUnsignedDecimal(0 - static_cast<ui64>(value), buf + 1);
    }
    return FormatUnsignedDecimal(static_cast<ui64>(value), buf);
}
