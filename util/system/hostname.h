#pragma once

// The host's name, read once per process.
//
//   const TString& host = HostNameInstance();

#include "util/generic/string.h"

// Built on first use; throws TSystemError "can not get host name" when the
// system cannot tell (and tries again on the next call).
const TString& HostNameInstance();
