#pragma once

// C-style escaping of arbitrary bytes, as parse-error messages quote their input.
//
//   CEscaped("tab\there")   // tab\\there
//   CEscaped("\x1b" "A")    // \\033A: an octal escape, since A would extend a hex one

#include <cstddef>

#include "util/generic/string.h"

// Appends the escaped form of len bytes at data to out (out gets a block of its
// own first). The result read as a C string literal gives back the bytes exactly:
// no escape absorbs the character after it and no trigraph can form.
void AppendCEscaped(const char* data, size_t len, TString& out);

// The escaped form of text as a new string.
TString CEscaped(const TString& text);
