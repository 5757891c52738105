#pragma once

// The C library's text for an error number.
//
//   OnError(ErrorCodeText(ECONNREFUSED));   // "Connection refused"

#include "util/generic/string.h"

// strerror of code; empty for 0 and when the library has no text for it.
TString ErrorCodeText(int code);
