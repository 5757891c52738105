#include "internal/searchers_store/searchers_store.h"

#include <algorithm>

#include "internal/searchers/brellin.h"
#include "internal/searchers/generated_passwords.h"
#include "internal/searchers/nimbra.h"
#include "internal/searchers/prefixed.h"
#include "internal/searchers/public_formats.h"
#include "internal/searchers/qvr_ticket.h"
#include "util/generic/exception.h"
#include "util/generic/singleton.h"

namespace {
    constexpr TStringBuf StoreSource("security/wardel/veskler/internal/searchers_store");

    RE2::Options SetOptions() {
        RE2::Options options = NSearchers::SearcherRe2Options();
        options.set_never_capture(true);
        return options;
    }

    TVector<THolder<NSearchers::ISearcher>> MakeSearchers(const NSearchers::TValidatorHolder* validator) {
        using namespace NSearchers;
        TVector<THolder<ISearcher>> searchers;
        searchers.push_back(MakeHolder<TBrellinSession>(validator));
        searchers.push_back(MakeHolder<TBrellinOAuth>(validator));
        searchers.push_back(MakeHolder<TQvrServiceTicket>(validator));
        searchers.push_back(MakeHolder<TQvrUserTicket>(validator));
        searchers.push_back(MakeHolder<TS3Presign>(validator));
        searchers.push_back(MakeHolder<TNimbraApiKey>(validator));
        searchers.push_back(MakeHolder<TNimbraCookie>(validator));
        searchers.push_back(MakeHolder<TNimbraToken>(validator));
        searchers.push_back(MakeHolder<TJwt>(validator));
        searchers.push_back(MakeHolder<TGitlab>(validator));
        searchers.push_back(MakeHolder<TUrlPassword>(validator));
        searchers.push_back(MakeHolder<TBrRoboPassword>(validator));
        searchers.push_back(MakeHolder<TBrHomoPassword>(validator));
        return searchers;
    }
}  // namespace

TSearchersStore::TSearchersStore(NSearchers::TValidatorHolder validator, TSetPass setPass)
    : Validator_(std::move(validator))
    , Searchers_(MakeSearchers(&Validator_))
    , Set_(SetOptions(), RE2::UNANCHORED)
    , SetPass_(setPass) {
    for (size_t i = 0; i < Searchers_.size(); ++i) {
        NSearchers::ISearcher& searcher = *Searchers_[i];
        if (!searcher.Compile()) {
            throw TThrowLocation(StoreSource, 75) + TSystemError()
                << "searcher " << searcher.Name() << " compilation failed";
        }
        const TVector<TString> patterns = searcher.Patterns();
        for (size_t j = 0; j < patterns.size(); ++j) {
            Set_.Add(re2::StringPiece(patterns[j].data(), patterns[j].size()), nullptr);
            Index_.emplace_back(i, j);
        }
    }
    if (!Set_.Compile()) {
        throw TThrowLocation(StoreSource, 89) + TSystemError() << "re2 compilation failed";
    }
}

TSearchersStore::~TSearchersStore() {
    // Searchers go from the last built to the first.
    while (!Searchers_.empty()) {
        Searchers_.pop_back();
    }
}

TSearchersStore::ESetPass TSearchersStore::RunSetPass(const RE2::Set& set, TStringBuf text, std::vector<int>* matches) {
    RE2::Set::ErrorInfo error{};
    if (set.Match(re2::StringPiece(text.data(), text.size()), matches, &error)) {
        return ESetPass::Matched;
    }
    return error.kind == RE2::Set::kOutOfMemory ? ESetPass::OutOfMemory : ESetPass::NoMatch;
}

void TSearchersStore::Dispatch(size_t entry, TStringBuf text, TVector<NSearchers::TSecretMatch>& out) const {
    const auto [searcher, pattern] = Index_[entry];
    Searchers_[searcher]->Search(NSearchers::TSearchState{text, pattern}, out);
}

TVector<NSearchers::TSecretMatch> TSearchersStore::Search(TStringBuf text) const {
    TVector<NSearchers::TSecretMatch> findings;
    std::vector<int> matches;
    switch (SetPass_(Set_, text, &matches)) {
        case ESetPass::NoMatch:
            return findings;
        case ESetPass::OutOfMemory:
            // A text holding secrets must never be reported clean: search it
            // without the set, which gives what a completed pass would.
            return SearchWithoutSet(text);
        case ESetPass::Matched:
            break;
    }
    std::sort(matches.begin(), matches.end());
    int last = -1;
    for (int entry : matches) {
        if (entry == last || entry < 0 || static_cast<size_t>(entry) >= Index_.size()) {
            continue;
        }
        Dispatch(static_cast<size_t>(entry), text, findings);
        last = entry;
    }
    return findings;
}

TVector<NSearchers::TSecretMatch> TSearchersStore::SearchWithoutSet(TStringBuf text) const {
    TVector<NSearchers::TSecretMatch> findings;
    for (size_t entry = 0; entry < Index_.size(); ++entry) {
        Dispatch(entry, text, findings);
    }
    return findings;
}

namespace {
    // The singleton: a failed build publishes nothing, and the next call builds again.
    struct TSearchersStoreHolder {
        TSearchersStore Store{nullptr};
    };
}  // namespace

const TSearchersStore* SearchersStoreInstance() {
    return &Singleton<TSearchersStoreHolder>()->Store;
}
