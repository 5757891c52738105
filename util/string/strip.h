#pragma once

// Removal of surrounding ASCII white space (TAB, LF, VT, FF, CR and space).
//
//   TString value;
//   StripAsciiSpace(line, value);

#include "util/generic/string.h"

// Sets out to in without leading and trailing white space. When there is none,
// out shares in's block instead of copying it.
void StripAsciiSpace(const TString& in, TString& out);
