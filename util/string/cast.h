#pragma once

// Conversions between integers and text.
//
//   char buf[20];
//   size_t len = FormatUnsignedDecimal(42, buf);  // "42", no NUL

#include <cstddef>

#include "util/system/types.h"

// Decimal digits of value into buf (20 characters always suffice); returns their count.
size_t FormatUnsignedDecimal(ui64 value, char* buf) noexcept;
// The same into a buffer of len characters; throws when the digits do not fit.
size_t FormatUnsignedDecimalN(ui64 value, char* buf, size_t len);
// '-' and the magnitude for negative values; buf must hold 21 characters.
size_t FormatSignedDecimal(i64 value, char* buf) noexcept;
