#pragma once

// Passwords made by generators that give every password its own checksum:
// robot-account passwords ("kv_" form, CRC-32 in decimal at the end) and
// generated human passwords ("kh0:" form, a base64 metadata record and a
// CRC-32C in hexadecimal at the end).

#include "internal/searchers/whole.h"

namespace NSearchers {
    class TBrRoboPassword: public TWhole {
    public:
        explicit TBrRoboPassword(const TValidatorHolder* validator);

        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };

    class TBrHomoPassword: public TWhole {
    public:
        explicit TBrHomoPassword(const TValidatorHolder* validator);

        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;
    };
}  // namespace NSearchers
