#pragma once

// Duration texts such as "1.5s", "250ms" or "2h", in microseconds.
//
//   ui64 timeout = ParseDuration("1.5s");   // 1500000

#include <cstddef>

#include "util/generic/exception.h"
#include "util/generic/strbuf.h"
#include "util/system/types.h"

// A text that is not a duration, or a duration that does not fit.
class TDateTimeParseException: public kexception {};

// Digits, optionally "." and more digits, then optionally one unit: "w", "d",
// "h", "m", "s" (the default), "ms", "us" or "ns"; nothing else, lower case
// only. At most six fraction digits count; later ones are read and ignored.
// Throws TDateTimeParseException for any other text and for a value of 2^64 - 1
// microseconds or more.
ui64 ParseDuration(const char* text, size_t len);

inline ui64 ParseDuration(TStringBuf text) {
    return ParseDuration(text.data(), text.size());
}
