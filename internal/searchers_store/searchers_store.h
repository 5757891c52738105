#pragma once

// TSearchersStore: the thirteen searchers and the one pattern set over all
// their expressions. One set pass tells which expressions can match a text;
// only the searchers owning those run, each with its matching expression.
//
//   TVector<NSearchers::TSecretMatch> found = SearchersStoreInstance()->Search(text);
//
// Findings come in the order of set entries (searcher build order, then
// pattern), and within one entry in text order.

#include <re2/set.h>

#include <utility>

#include "internal/searchers/searcher.h"

class TSearchersStore {
public:
    // The outcome of one set pass.
    enum class ESetPass {
        Matched,      // the matching entry numbers were collected
        NoMatch,      // no entry matches anywhere
        OutOfMemory,  // the set's automaton gave up on this text
    };
    using TSetPass = ESetPass (*)(const RE2::Set& set, TStringBuf text, std::vector<int>* matches);

    // Builds and compiles the searchers and the set. `validator` becomes the
    // store's own and is what the searchers' validated searches ask; it may
    // be empty. Throws TSystemError when a searcher or the set does not
    // compile. `setPass` is replaceable so that its failure can be tested.
    explicit TSearchersStore(NSearchers::TValidatorHolder validator, TSetPass setPass = &RunSetPass);
    ~TSearchersStore();

    TSearchersStore(const TSearchersStore&) = delete;
    TSearchersStore& operator=(const TSearchersStore&) = delete;

    // The findings of every searcher in the text. Safe to call from several
    // threads at once.
    TVector<NSearchers::TSecretMatch> Search(TStringBuf text) const;

    // The findings of running every compiled expression of every searcher,
    // without the set pass: what Search gives, whatever the set does.
    TVector<NSearchers::TSecretMatch> SearchWithoutSet(TStringBuf text) const;

    // The pattern set over the expressions of every searcher.
    const RE2::Set& Set() const noexcept { return Set_; }
    // The searchers in build order.
    const TVector<THolder<NSearchers::ISearcher>>& Searchers() const noexcept { return Searchers_; }
    // Set entry n belongs to (searcher index, pattern index) = Index()[n].
    const TVector<std::pair<size_t, size_t>>& Index() const noexcept { return Index_; }

    // The set pass of RE2.
    static ESetPass RunSetPass(const RE2::Set& set, TStringBuf text, std::vector<int>* matches);

private:
    void Dispatch(size_t entry, TStringBuf text, TVector<NSearchers::TSecretMatch>& out) const;

    NSearchers::TValidatorHolder Validator_;
    TVector<THolder<NSearchers::ISearcher>> Searchers_;
    RE2::Set Set_;
    TVector<std::pair<size_t, size_t>> Index_;
    TSetPass SetPass_;
};

// The process-wide store, built on the first call under its singleton lock
// and destroyed at exit. A failed build publishes nothing and throws; the
// next call builds again.
const TSearchersStore* SearchersStoreInstance();
