#pragma once

// printf-style formatting into a TString.
//
//   TString path = CpuPackageIdPath(3);
//   // "/sys/devices/system/cpu/cpu3/topology/physical_package_id"

#include <cstdarg>

#include "util/generic/string.h"

// Replaces out's contents with the text that vsnprintf makes of format and args;
// args is left untouched (each attempt formats from a copy). Texts up to 64 KiB
// are formatted in a pooled temporary block. Throws a TSystemError when vsnprintf
// reports an error twice in a row (an encoding error, or a text over INT_MAX bytes).
void VsprintfInto(TString& out, const char* format, va_list args);

// "/sys/devices/system/cpu/cpuN/topology/physical_package_id" for processor N.
TString CpuPackageIdPath(int cpu);
