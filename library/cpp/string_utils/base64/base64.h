#pragma once

// Base64 decoding of text in the standard ("+/") or URL-safe ("-_")
// alphabet, or both mixed, with the codec chosen for this processor.
//
//   TString bytes = Base64Decode("aGVsbG8=");          // "hello"
//   TString token = Base64DecodeUnpadded("aGVsbG8");   // "hello"
//
// Decoding never fails on content: an invalid character ends the output of an
// input longer than 7 characters, and a single 4-character group is not
// checked at all (any other byte counts as zero bits).

#include <cstddef>

#include "util/generic/strbuf.h"
#include "util/generic/string.h"

// Decodes [begin, end) into output, which must hold 3 bytes per 4 characters,
// and returns the count of bytes written. Throws kexception when the length
// is not a multiple of 4.
size_t Base64DecodeRaw(void* output, const char* begin, const char* end);

// Decodes a text whose length is a multiple of 4; throws kexception otherwise.
TString Base64Decode(TStringBuf text);

// Decodes a text of any length whose padding may have been stripped; a last
// single character of an incomplete group is dropped.
TString Base64DecodeUnpadded(TStringBuf text);
