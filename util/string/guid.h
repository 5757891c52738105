#pragma once

// TGUID and its text form.
//
//   GuidToString(TGUID{{0x1, 0xAB, 0x0, 0x10}})   // "1-ab-0-10"

#include "util/generic/string.h"
#include "util/system/types.h"

// A 128-bit identifier as four 32-bit words, in order.
struct TGUID {
    ui32 Words[4] = {};
};

// The four words in lower-case hexadecimal without leading zeros, joined by '-'.
TString GuidToString(const TGUID& guid);
