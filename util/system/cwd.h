#pragma once

// The process's current working directory.
//
//   TString dir = CurrentWorkingDirectory();

#include "util/generic/string.h"

// Throws TIoSystemError "failed to getcwd" when the system cannot tell (for
// example when the path is longer than 64 KiB).
TString CurrentWorkingDirectory();
