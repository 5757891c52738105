#pragma once

// Status lines of HTTP replies: the three-digit code, a blank and the reason.
//
//   out << "HTTP/1.1 " << HttpStatusLine(404) << "\r\n";   // "404 Not found"

#include "util/generic/strbuf.h"
#include "util/system/types.h"

// The constant text for code; "000 Unknown HTTP code" for a code without one.
TStringBuf HttpStatusLine(ui32 code) noexcept;
