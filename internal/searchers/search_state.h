#pragma once

// What a searcher is asked to search: the whole text and the entry of its
// compiled list whose expression matched somewhere in it.

#include <cstddef>

#include "util/generic/strbuf.h"

namespace NSearchers {
    struct TSearchState {
        // The whole searched text; finding offsets are relative to its start.
        TBasicStringBuf<char> Text;
        // Index into the searcher's compiled list.
        size_t PatternId = 0;
    };
}  // namespace NSearchers
