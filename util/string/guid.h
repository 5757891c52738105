#pragma once

// TGUID: a 128-bit identifier, its text form and new random ids.
//
//   TGUID id = CreateGuid();
//   GuidToString(TGUID{{0x1, 0xAB, 0x0, 0x10}})   // "1-ab-0-10"
//   THashMap<TGUID, TSegment> segments;

#include <compare>

#include "util/generic/hash.h"
#include "util/generic/string.h"
#include "util/system/types.h"

// A 128-bit identifier as four 32-bit words, in order.
struct TGUID {
    ui32 Words[4] = {};

    // All four words are zero.
    bool IsEmpty() const noexcept { return !(Words[0] | Words[1] | Words[2] | Words[3]); }

    // Word by word, the first word first.
    friend bool operator==(const TGUID& left, const TGUID& right) noexcept = default;
    friend std::strong_ordering operator<=>(const TGUID& left, const TGUID& right) noexcept = default;
};

// The sum of the four words modulo 2^32, sign-extended to 64 bits.
template <>
struct THash<TGUID> {
    size_t operator()(const TGUID& guid) const noexcept {
        const ui32 sum = guid.Words[0] + guid.Words[1] + guid.Words[2] + guid.Words[3];
        return static_cast<size_t>(static_cast<i64>(static_cast<i32>(sum)));
    }
};

// The four words in lower-case hexadecimal without leading zeros, joined by '-'.
TString GuidToString(const TGUID& guid);

// A new random id from two outputs of the thread's 64-bit generator: the first
// gives words 0 (its low half) and 1, the second words 2 and 3.
TGUID CreateGuid();
