#pragma once

// What a searcher is asked to search: the whole text, the entry of its
// pattern list that may match somewhere in it, and where that entry's
// literal occurs, when the store looked for it; and where a search that goes
// on as the places of the literal become known stands between its parts.

#include <cstddef>

#include "internal/searchers/match_finder.h"
#include "internal/searchers/secret_match.h"
#include "util/generic/maybe.h"
#include "util/generic/strbuf.h"
#include "util/generic/vector.h"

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
        // Every place in Hits that starts before this is known; at or past
        // the end of the text, all are.
        size_t Horizon = static_cast<size_t>(-1);
    };

    // Where one search of one text stands between its parts: made empty for
    // the text and kept by the caller, and only read by the searcher.
    struct TSearchProgress {
        // The cursor of a search that runs one expression.
        TMatchFinder::TCursor Cursor;
        // One per expression, for a search that runs several.
        TVector<TMatchFinder::TCursor> Cursors;
        // Findings held back until the search is done, so that they come in
        // the order of one search; one slot per expression.
        TVector<TMaybe<TSecretMatch>> Held;
    };
}  // namespace NSearchers
