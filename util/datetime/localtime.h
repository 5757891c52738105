#pragma once

// Local date and time as text, for log lines.
//
//   FormatLocalTime(1700000000000000)   // "2023-11-14 23:13:20" in Europe/Berlin

#include "util/generic/string.h"
#include "util/system/types.h"

// The whole seconds of an instant (microseconds since the Unix epoch) as local
// time, "%Y-%m-%d %H:%M:%S".
TString FormatLocalTime(ui64 instant);
