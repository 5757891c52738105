#include "internal/searchers_store/searchers_store.h"

#include <algorithm>
#include <utility>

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

    [[noreturn]] void ThrowSetCompilation() {
        throw TThrowLocation(StoreSource, 89) + TSystemError() << "re2 compilation failed";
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
                                 TLiteralEngineCheck literalEngine, size_t blockSize)
    : Validator_(std::move(validator))
    , Searchers_(MakeSearchers(&Validator_))
    , Set_(NSearchers::SetPassOptions(), RE2::UNANCHORED)
    , SetPass_(setPass)
    , Rest_(setPass) {
    for (size_t i = 0; i < Searchers_.size(); ++i) {
        NSearchers::ISearcher& searcher = *Searchers_[i];
        if (!searcher.Compile()) {
            throw TThrowLocation(StoreSource, 75) + TSystemError()
                << "searcher " << searcher.Name() << " compilation failed";
        }
        const TVector<TString> patterns = searcher.Patterns();
        for (size_t j = 0; j < patterns.size(); ++j) {
            const TMaybe<NSearchers::TLiteralGroup> literals = searcher.RequiredLiterals(j);
            if (literals) {
                const auto known = std::find(Groups_.begin(), Groups_.end(), *literals);
                EntryGroup_.push_back(static_cast<size_t>(known - Groups_.begin()));
                if (known == Groups_.end()) {
                    Groups_.push_back(*literals);
                }
            } else {
                EntryGroup_.push_back(TStringBuf::npos);
                Rest_.Add(patterns[j], Index_.size());
            }
            Index_.emplace_back(i, j);
        }
    }
    GroupEntries_.resize(Groups_.size());
    for (size_t entry = 0; entry < EntryGroup_.size(); ++entry) {
        if (EntryGroup_[entry] != TStringBuf::npos) {
            GroupEntries_[EntryGroup_[entry]].push_back(entry);
        }
    }
    if (!Rest_.Compile()) {
        ThrowSetCompilation();
    }
    if (literalEngine()) {
        Literals_ = MakeHolder<NSearchers::TLiteralPass>(Groups_, blockSize);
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
        if (!Set_.Compile()) {
            ThrowSetCompilation();
        }
    });
    return Set_;
}

TSearchersStore::~TSearchersStore() {
    // Searchers go from the last built to the first.
    while (!Searchers_.empty()) {
        Searchers_.pop_back();
    }
}

void TSearchersStore::Dispatch(size_t entry, TStringBuf text, TVector<NSearchers::TSecretMatch>& out) const {
    const auto [searcher, pattern] = Index_[entry];
    Searchers_[searcher]->Search(NSearchers::TSearchState{text, pattern, nullptr}, out);
}

namespace {
    // Each finding holds a place of its literal, and a text full of secrets
    // yields about one per place: room for as many as the places found so
    // far promise over the whole text spares the growth of the findings,
    // each step of which moves every secret found so far into fresh memory.
    // The bound keeps a text dense with places from asking for much more
    // than its own size. A few places, as a short line has, are mostly not
    // secrets: the growth costs less there than room asked for at once.
    size_t ExpectedFindings(const TVector<NSearchers::TLiteralHits>& hits, size_t scanned, size_t textSize) {
        constexpr size_t FewPlaces = 64;
        size_t places = 0;
        for (const NSearchers::TLiteralHits& group : hits) {
            places += group.Starts.size();
        }
        if (places < FewPlaces || scanned == 0) {
            return 0;
        }
        const size_t bound = textSize / sizeof(NSearchers::TSecretMatch);
        const size_t ratio = textSize / scanned;
        return places > bound / ratio ? bound : places * ratio;
    }

    // Whether the group has a place in [from, to), or looks for its places itself.
    bool PlaceBetween(const NSearchers::TLiteralHits& hits, size_t from, size_t to) {
        if (hits.Dense) {
            return true;
        }
        const auto next = std::lower_bound(hits.Starts.begin(), hits.Starts.end(), from,
                                           [](ui32 start, size_t bound) { return start < bound; });
        return next != hits.Starts.end() && *next < to;
    }

    // Puts the findings of every part in the order of the entries, keeping
    // the order of the parts of one entry and within each part, in place:
    // a long text's findings are not copied to fresh memory again.
    void InEntryOrder(const TVector<std::pair<size_t, size_t>>& parts, TVector<NSearchers::TSecretMatch>& findings) {
        const auto inOrder = [](const auto& a, const auto& b) { return a.first < b.first; };
        if (std::is_sorted(parts.begin(), parts.end(), inOrder)) {
            return;
        }
        TVector<size_t> begins(parts.size());
        for (size_t i = 1; i < parts.size(); ++i) {
            begins[i] = parts[i - 1].second;
        }
        TVector<size_t> order(parts.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return inOrder(parts[a], parts[b]); });
        // Where each finding goes, then every cycle of that permutation.
        TVector<size_t> target(findings.size());
        size_t next = 0;
        for (size_t part : order) {
            for (size_t i = begins[part]; i < parts[part].second; ++i) {
                target[i] = next++;
            }
        }
        for (size_t i = 0; i < target.size(); ++i) {
            while (target[i] != i) {
                const size_t to = target[i];
                std::swap(findings[i], findings[to]);
                std::swap(target[i], target[to]);
            }
        }
    }
}  // namespace

TVector<NSearchers::TSecretMatch> TSearchersStore::Search(TStringBuf text) const {
    TVector<NSearchers::TSecretMatch> findings;
    if (!Literals_) {
        // Without the literal pass, the set over every expression tells which
        // can match, and those search the whole text.
        TVector<bool> run(Index_.size(), false);
        NSearchers::MarkSetMatches(SetPass_, Set(), nullptr, Index_.size(), text, run);
        for (size_t entry = 0; entry < Index_.size(); ++entry) {
            if (run[entry]) {
                Dispatch(entry, text, findings);
            }
        }
        return findings;
    }
    // Every pass over the text reads a block while the literal pass has left
    // it in the cache: the set pass over the entries without a literal, and
    // the searchers, which confirm matches at the places known so far. An
    // expression whose literal is absent cannot match, and its searcher
    // never runs; one whose literal is present may not match either.
    NSearchers::TLiteralPass::TScan scan(*Literals_, text);
    const TVector<NSearchers::TLiteralHits>& hits = scan.Hits();
    // The entries without a literal that the set pass leaves to run.
    TVector<bool> run(Rest_.Entries().empty() ? 0 : Index_.size(), false);
    // Where each search stands, made for a group's entries once it has
    // places: a text without any makes none.
    TVector<NSearchers::TSearchProgress> progress;
    TVector<size_t> groupProgress;
    // The findings of each entry's part of the search: (entry, end) in the
    // order the parts ran, each starting where the one before ended.
    TVector<std::pair<size_t, size_t>> parts;
    const auto endPart = [&](size_t entry) {
        const size_t begin = parts.empty() ? 0 : parts.back().second;
        if (findings.size() > begin) {
            parts.emplace_back(entry, findings.size());
        }
    };
    bool reserved = false;
    size_t horizon = 0;
    while (scan.Next()) {
        Rest_.MarkBlock(text, scan.From(), scan.To(), run);
        if (!reserved) {
            const size_t expected = ExpectedFindings(hits, scan.To(), text.size());
            findings.reserve(expected);
            reserved = expected > 0;
        }
        const size_t before = std::exchange(horizon, scan.Horizon());
        for (size_t group = 0; group < hits.size(); ++group) {
            // A search waits for a place that is not known yet; none can go
            // on before the group has a place between the old horizon and
            // the new one, save the last part of each.
            if (!hits[group].Present() || (horizon < text.size() && !PlaceBetween(hits[group], before, horizon))) {
                continue;
            }
            const TVector<size_t>& entries = GroupEntries_[group];
            if (groupProgress.empty()) {
                groupProgress.assign(hits.size(), TStringBuf::npos);
            }
            if (groupProgress[group] == TStringBuf::npos) {
                groupProgress[group] = progress.size();
                progress.resize(progress.size() + entries.size());
            }
            for (size_t i = 0; i < entries.size(); ++i) {
                const auto [searcher, pattern] = Index_[entries[i]];
                Searchers_[searcher]->SearchPart(
                    NSearchers::TSearchState{text, pattern, &hits[group], scan.Horizon()},
                    progress[groupProgress[group] + i], findings);
                endPart(entries[i]);
            }
        }
    }
    Rest_.MarkWhole(text, run);
    for (size_t entry : Rest_.Entries()) {
        if (run[entry]) {
            Dispatch(entry, text, findings);
            endPart(entry);
        }
    }
    InEntryOrder(parts, findings);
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
