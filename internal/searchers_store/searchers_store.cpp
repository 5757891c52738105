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

    void CompileSet(RE2::Set& set) {
        if (!set.Compile()) {
            throw TThrowLocation(StoreSource, 89) + TSystemError() << "re2 compilation failed";
        }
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

TSearchersStore::TSearchersStore(NSearchers::TValidatorHolder validator, TSetPass setPass,
                                 TLiteralEngineCheck literalEngine)
    : Validator_(std::move(validator))
    , Searchers_(MakeSearchers(&Validator_))
    , Set_(SetOptions(), RE2::UNANCHORED)
    , SetPass_(setPass)
    , Rest_(SetOptions(), RE2::UNANCHORED) {
    TVector<NSearchers::TLiteralGroup> groups;
    for (size_t i = 0; i < Searchers_.size(); ++i) {
        NSearchers::ISearcher& searcher = *Searchers_[i];
        if (!searcher.Compile()) {
            throw TThrowLocation(StoreSource, 75) + TSystemError()
                << "searcher " << searcher.Name() << " compilation failed";
        }
        const TVector<TString> patterns = searcher.Patterns();
        for (size_t j = 0; j < patterns.size(); ++j) {
            const re2::StringPiece pattern(patterns[j].data(), patterns[j].size());
            const TMaybe<NSearchers::TLiteralGroup> literals = searcher.RequiredLiterals(j);
            if (literals) {
                const auto known = std::find(groups.begin(), groups.end(), *literals);
                EntryGroup_.push_back(static_cast<size_t>(known - groups.begin()));
                if (known == groups.end()) {
                    groups.push_back(*literals);
                }
            } else {
                EntryGroup_.push_back(TStringBuf::npos);
                RestEntries_.push_back(Index_.size());
                Rest_.Add(pattern, nullptr);
            }
            Index_.emplace_back(i, j);
        }
    }
    if (!RestEntries_.empty()) {
        CompileSet(Rest_);
    }
    if (literalEngine()) {
        Literals_ = MakeHolder<NSearchers::TLiteralPass>(groups);
    } else {
        Set();
    }
}

const RE2::Set& TSearchersStore::Set() const {
    std::call_once(SetBuilt_, [this] {
        for (const THolder<NSearchers::ISearcher>& searcher : Searchers_) {
            for (const TString& pattern : searcher->Patterns()) {
                Set_.Add(re2::StringPiece(pattern.data(), pattern.size()), nullptr);
            }
        }
        CompileSet(Set_);
    });
    return Set_;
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

void TSearchersStore::Dispatch(size_t entry, TStringBuf text, const NSearchers::TLiteralHits* hits,
                               TVector<NSearchers::TSecretMatch>& out) const {
    const auto [searcher, pattern] = Index_[entry];
    Searchers_[searcher]->Search(NSearchers::TSearchState{text, pattern, hits}, out);
}

void TSearchersStore::MarkSetEntries(const RE2::Set& set, const TVector<size_t>* entries, TStringBuf text,
                                     TVector<bool>& run) const {
    const size_t count = entries ? entries->size() : Index_.size();
    if (count == 0) {
        return;
    }
    std::vector<int> matches;
    switch (SetPass_(set, text, &matches)) {
        case ESetPass::NoMatch:
            return;
        case ESetPass::OutOfMemory:
            // A text holding secrets must never be reported clean: run every
            // entry, which gives what a completed pass would.
            for (size_t i = 0; i < count; ++i) {
                run[entries ? (*entries)[i] : i] = true;
            }
            return;
        case ESetPass::Matched:
            break;
    }
    for (int match : matches) {
        if (match >= 0 && static_cast<size_t>(match) < count) {
            const size_t i = static_cast<size_t>(match);
            run[entries ? (*entries)[i] : i] = true;
        }
    }
}

namespace {
    // Each finding holds a place of its literal, and a text full of secrets
    // yields about one per place: room for that many spares the growth of
    // the findings, each step of which moves every secret found so far. The
    // bound keeps a text dense with places from asking for much more than
    // its own size. A few places, as a short line has, are mostly not
    // secrets: the growth costs less there than room asked for at once.
    size_t ExpectedFindings(const TVector<NSearchers::TLiteralHits>& hits, size_t textSize) {
        constexpr size_t FewPlaces = 64;
        size_t places = 0;
        for (const NSearchers::TLiteralHits& group : hits) {
            places += group.Starts.size();
        }
        return places < FewPlaces ? 0 : std::min(places, textSize / sizeof(NSearchers::TSecretMatch));
    }
}  // namespace

TVector<NSearchers::TSecretMatch> TSearchersStore::Search(TStringBuf text) const {
    TVector<NSearchers::TSecretMatch> findings;
    if (!Literals_) {
        // Without the literal pass, the set over every expression tells which
        // can match, and those search the whole text.
        TVector<bool> run(Index_.size(), false);
        MarkSetEntries(Set(), nullptr, text, run);
        for (size_t entry = 0; entry < Index_.size(); ++entry) {
            if (run[entry]) {
                Dispatch(entry, text, nullptr, findings);
            }
        }
        return findings;
    }
    // An expression whose literal is absent cannot match; one whose literal
    // is present may not either, and then its searcher finds nothing.
    const TVector<NSearchers::TLiteralHits> hits = Literals_->Scan(text);
    TVector<bool> run(Index_.size(), false);
    for (size_t entry = 0; entry < Index_.size(); ++entry) {
        run[entry] = EntryGroup_[entry] != TStringBuf::npos && hits[EntryGroup_[entry]].Present();
    }
    MarkSetEntries(Rest_, &RestEntries_, text, run);
    findings.reserve(ExpectedFindings(hits, text.size()));
    for (size_t entry = 0; entry < Index_.size(); ++entry) {
        if (run[entry]) {
            const size_t group = EntryGroup_[entry];
            Dispatch(entry, text, group != TStringBuf::npos ? &hits[group] : nullptr, findings);
        }
    }
    return findings;
}

TVector<NSearchers::TSecretMatch> TSearchersStore::SearchWithoutSet(TStringBuf text) const {
    TVector<NSearchers::TSecretMatch> findings;
    for (size_t entry = 0; entry < Index_.size(); ++entry) {
        Dispatch(entry, text, nullptr, findings);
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
