#pragma once

// What a searcher is asked to search: the whole text, the entry of its
// pattern list that may match somewhere in it, and where that entry's
// literal occurs, when the store looked for it.

#include <cstddef>

#include "util/generic/strbuf.h"

namespace NSearchers {
    struct TLiteralHits;

    struct TSearchState {
        // The whole searched text; finding offsets are relative to its start.
        TBasicStringBuf<char> Text;
        // Index into the searcher's compiled list.
        size_t PatternId = 0;
        // Where the literal of the pattern's expressions starts in Text;
        // null when the searcher looks for it itself.
        const TLiteralHits* Hits = nullptr;
    };
}  // namespace NSearchers
