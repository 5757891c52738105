#pragma once

// TSearchersStore: the thirteen searchers and their expressions. One literal
// pass over a text finds where the literal that each expression's matches
// must hold occurs; only the expressions whose literal is there run, each
// confirming matches at those places. Expressions without such a literal go
// through a pattern set pass instead, which tells which of them can match.
// The text is read block by block: the set pass and the confirmations read
// each block right after the literal pass, while it is in the cache. On a
// processor that the literal engine does not support, one pattern set pass
// over every expression takes the literal pass's place, with the same
// findings.
//
//   TVector<NSearchers::TSecretMatch> found = SearchersStoreInstance()->Search(text);
//
// Findings come in the order of set entries (searcher build order, then
// pattern), and within one entry in text order.

#include <re2/set.h>

#include <mutex>
#include <utility>

#include "internal/searchers/literal_pass.h"
#include "internal/searchers/searcher.h"
#include "internal/searchers_store/blocked_set_pass.h"

class TSearchersStore {
public:
    using ESetPass = NSearchers::ESetPass;
    using TSetPass = NSearchers::TSetPass;
    // Whether the literal engine runs on this processor.
    using TLiteralEngineCheck = bool (*)();

    // Builds and compiles the searchers and the set. `validator` becomes the
    // store's own and is what the searchers' validated searches ask; it may
    // be empty. Throws TSystemError when a searcher or the set does not
    // compile. `setPass` is replaceable so that its failure can be tested,
    // `literalEngine` so that the search without the literal engine can be,
    // and `blockSize` (the bytes that every pass reads before the next
    // block) so that texts of a few bytes can cross many blocks.
    explicit TSearchersStore(NSearchers::TValidatorHolder validator, TSetPass setPass = &RunSetPass,
                             TLiteralEngineCheck literalEngine = &NSearchers::TLiteralPass::PlatformSupported,
                             size_t blockSize = NSearchers::TLiteralPass::DefaultBlockSize);
    ~TSearchersStore();

    TSearchersStore(const TSearchersStore&) = delete;
    TSearchersStore& operator=(const TSearchersStore&) = delete;

    // The findings of every searcher in the text. Safe to call from several
    // threads at once.
    TVector<NSearchers::TSecretMatch> Search(TStringBuf text) const;

    // The findings of running every compiled expression of every searcher,
    // without the set pass: what Search gives, whatever the set does.
    TVector<NSearchers::TSecretMatch> SearchWithoutSet(TStringBuf text) const;

    // The pattern set over the expressions of every searcher, built on first
    // use: the search itself does not need it. Throws TSystemError when it
    // does not compile.
    const RE2::Set& Set() const;
    // The set entries that have no required literal and so go through the
    // pattern set pass of Search.
    const TVector<size_t>& EntriesWithoutLiteral() const noexcept { return Rest_.Entries(); }
    // False when the processor lacks what the literal engine needs, and the
    // pattern set pass over every expression stands in for the literal pass.
    bool UsesLiteralPass() const noexcept { return Literals_ != nullptr; }
    // The searchers in build order.
    const TVector<THolder<NSearchers::ISearcher>>& Searchers() const noexcept { return Searchers_; }
    // Set entry n belongs to (searcher index, pattern index) = Index()[n].
    const TVector<std::pair<size_t, size_t>>& Index() const noexcept { return Index_; }
    // The literal groups that the literal pass looks for, and the group of
    // entry n, EntryGroups()[n]: an index into them, or npos for an entry
    // without a literal.
    const TVector<NSearchers::TLiteralGroup>& LiteralGroups() const noexcept { return Groups_; }
    const TVector<size_t>& EntryGroups() const noexcept { return EntryGroup_; }

    // The set pass of RE2.
    static ESetPass RunSetPass(const RE2::Set& set, TStringBuf text, std::vector<int>* matches) {
        return NSearchers::RunSetPass(set, text, matches);
    }

private:
    // Runs entry `entry`'s expression over the whole text, looking for its literal itself.
    void Dispatch(size_t entry, TStringBuf text, TVector<NSearchers::TSecretMatch>& out) const;

    NSearchers::TValidatorHolder Validator_;
    TVector<THolder<NSearchers::ISearcher>> Searchers_;
    mutable std::once_flag SetBuilt_;
    mutable RE2::Set Set_;
    TVector<std::pair<size_t, size_t>> Index_;
    TSetPass SetPass_;
    TVector<NSearchers::TLiteralGroup> Groups_;
    // Entry n's literal group, or npos.
    TVector<size_t> EntryGroup_;
    // The entries of each literal group, in order.
    TVector<TVector<size_t>> GroupEntries_;
    // Null when the processor does not support the literal engine.
    THolder<NSearchers::TLiteralPass> Literals_;
    // The entries without a literal.
    NSearchers::TBlockedSetPass Rest_;
};

// The process-wide store, built on the first call under its singleton lock
// and destroyed at exit. A failed build publishes nothing and throws; the
// next call builds again.
const TSearchersStore* SearchersStoreInstance();
