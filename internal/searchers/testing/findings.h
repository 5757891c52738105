#pragma once

// Findings in a compact text form for test expectations:
//   "1024 glpat-... at 3+26 mask 9+20"

#include <string>
#include <vector>

#include "internal/searchers/secret_match.h"
#include "util/generic/vector.h"

namespace NSearchersTesting {
    std::string Describe(const NSearchers::TSecretMatch& match);
    std::vector<std::string> Describe(const TVector<NSearchers::TSecretMatch>& matches);
    // The expected form of one finding whose secret is the raw capture.
    std::string Finding(ui32 type, TStringBuf secret, size_t from, size_t maskOffset, size_t maskLen);
}  // namespace NSearchersTesting
