#pragma once

// The straightforward engine: one set pass, then, for every matched set
// entry, the owning searcher's expression run with RE2::FindAndConsume over
// the whole text. What TSearchersStore::Search must agree with, finding for
// finding.

#include "internal/searchers_store/searchers_store.h"

namespace NSearchersTesting {
    TVector<NSearchers::TSecretMatch> ReferenceSearch(const TSearchersStore& store, TStringBuf text);
}
