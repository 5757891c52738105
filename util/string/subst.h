#pragma once

// Substring replacement in place.
//
//   ReplaceAll(name, "std::__1::", 10, "std::", 5);

#include <cstddef>

#include "util/generic/string.h"

// Replaces every occurrence of the search text in s, left to right; the search
// goes on after each replaced occurrence, so replacements never overlap and are
// never searched again. A replacement longer than the search text leaves s (and
// its sharing) untouched until the first occurrence is found; a shorter or equal
// one rewrites s in place after giving it a block of its own. An empty search
// text changes nothing. Neither text may point into s.
void ReplaceAll(TString& s, const char* what, size_t whatLen, const char* with, size_t withLen);

inline void ReplaceAll(TString& s, TStringBuf what, TStringBuf with) {
    ReplaceAll(s, what.data(), what.size(), with.data(), with.size());
}
