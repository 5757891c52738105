#include "util/datetime/parser.h"

#include <optional>

namespace {
    struct TUnit {
        TStringBuf Name;
        ui64 Multiplier;
        int Exponent;  // of ten: the unit is Multiplier * 10^Exponent microseconds
    };

    constexpr TUnit Units[] = {
        {"", 1, 6},
        {"w", 604800, 6},
        {"d", 86400, 6},
        {"h", 3600, 6},
        {"ms", 1, 3},
        {"m", 60, 6},
        {"s", 1, 6},
        {"us", 1, 0},
        {"ns", 1, -3},
    };

    constexpr ui64 Pow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

    // Wide enough that no step below can overflow: numbers are cut off at 2^100,
    // scaled by at most 10^6 and multiplied only once they are below 2^64.
    using TWide = unsigned __int128;
    constexpr TWide NumberLimit = TWide(1) << 100;
    constexpr TWide ResultLimit = TWide(1) << 64;

    bool IsDigit(char ch) noexcept {
        return ch >= '0' && ch <= '9';
    }

    // value * 10^exponent, or value / 10^-exponent for a negative exponent.
    TWide Scale(TWide value, int exponent) noexcept {
        return exponent < 0 ? value / Pow10[-exponent] : value * Pow10[exponent];
    }

    // The duration, or nothing for a malformed text or one of 2^64 microseconds or more.
    std::optional<ui64> Parse(TStringBuf text) noexcept {
        size_t pos = 0;
        TWide integer = 0;
        for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
            integer = integer * 10 + static_cast<unsigned>(text[pos] - '0');
            if (integer >= NumberLimit) {
                return std::nullopt;
            }
        }
        if (pos == 0) {
            return std::nullopt;
        }
        TWide fraction = 0;
        int fractionDigits = 0;
        if (pos < text.size() && text[pos] == '.') {
            const size_t first = ++pos;
            for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
                if (fractionDigits < 6) {
                    fraction = fraction * 10 + static_cast<unsigned>(text[pos] - '0');
                    ++fractionDigits;
                }
            }
            if (pos == first) {
                return std::nullopt;
            }
        }
        const TStringBuf rest = text.Tail(pos);
        for (const TUnit& unit : Units) {
            if (rest != unit.Name) {
                continue;
            }
            const TWide sum = Scale(integer, unit.Exponent) + Scale(fraction, unit.Exponent - fractionDigits);
            if (sum >= ResultLimit) {
                return std::nullopt;
            }
            const TWide result = sum * unit.Multiplier;
            if (result >= ResultLimit) {
                return std::nullopt;
            }
            return static_cast<ui64>(result);
        }
        return std::nullopt;
    }
}  // namespace

ui64 ParseDuration(const char* text, size_t len) {
    const std::optional<ui64> result = Parse(TStringBuf(text, len));
    // All ones is the "no deadline" value, never a parsed duration.
    if (!result || *result == ~ui64(0)) {
        throw TThrowLocation{"util/_/datetime/parser.rl6", 9785} + TDateTimeParseException()
            << "error in datetime parsing. Input data: " << TStringBuf(text, len);
    }
    return *result;
}
