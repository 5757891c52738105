#pragma once

// Environment variables with a default.
//
//   TString poller = GetEnvOr("USER_POLLER", TString());

#include "util/generic/string.h"

// The variable's value, also when it is set to the empty text; `def` when unset.
TString GetEnvOr(const TString& name, const TString& def);
