#include "internal/searchers_store/blocked_set_pass.h"

#include <algorithm>

#include "internal/searchers/match_reach.h"
#include "internal/searchers/searcher.h"

namespace NSearchers {
    namespace {
        // The longest match of an expression, or more than MaxBlockedLength
        // when it has no bound or the analysis cannot tell.
        size_t LongestMatch(TStringBuf pattern) {
            constexpr size_t TooLong = TBlockedSetPass::MaxBlockedLength + 1;
            const TMaybe<TMatchReach> reach = TMatchReach::Analyse(pattern);
            if (!reach) {
                return TooLong;
            }
            size_t length = 0;
            for (const TMatchReach::TStep& step : reach->Steps()) {
                if (step.MaxCount > TooLong) {
                    return TooLong;
                }
                length = std::min(length + step.MaxCount, TooLong);
            }
            return length;
        }
    }  // namespace

    ESetPass RunSetPass(const RE2::Set& set, TStringBuf text, std::vector<int>* matches) {
        RE2::Set::ErrorInfo error{};
        if (set.Match(re2::StringPiece(text.data(), text.size()), matches, &error)) {
            return ESetPass::Matched;
        }
        return error.kind == RE2::Set::kOutOfMemory ? ESetPass::OutOfMemory : ESetPass::NoMatch;
    }

    void MarkSetMatches(TSetPass pass, const RE2::Set& set, const TVector<size_t>* entries, size_t count,
                        TStringBuf text, TVector<bool>& run) {
        if (count == 0) {
            return;
        }
        std::vector<int> matches;
        switch (pass(set, text, &matches)) {
            case ESetPass::NoMatch:
                return;
            case ESetPass::OutOfMemory:
                // A text holding secrets must never be reported clean: run
                // every entry, which gives what a completed pass would.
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

    RE2::Options SetPassOptions() {
        RE2::Options options = SearcherRe2Options();
        options.set_never_capture(true);
        return options;
    }

    TBlockedSetPass::TBlockedSetPass(TSetPass pass) : Pass_(pass) {}

    void TBlockedSetPass::Add(TStringBuf pattern, size_t entry) {
        const size_t longest = LongestMatch(pattern);
        TEntrySet& set = longest <= MaxBlockedLength ? Blocked_ : Whole_;
        if (&set == &Blocked_) {
            BlockedLength_ = std::max(BlockedLength_, longest);
        }
        set.Set.Add(re2::StringPiece(pattern.data(), pattern.size()), nullptr);
        set.Entries.push_back(entry);
        Entries_.push_back(entry);
    }

    bool TBlockedSetPass::Compile() {
        return (Blocked_.Entries.empty() || Blocked_.Set.Compile()) && (Whole_.Entries.empty() || Whole_.Set.Compile());
    }

    void TBlockedSetPass::MarkBlock(TStringBuf text, size_t from, size_t to, TVector<bool>& run) const {
        // A match that ends in the block starts at most the longest match
        // before its end; the byte before that start and the one at the end
        // decide the expressions' assertions there as they do in the text.
        const size_t start = from - std::min(from, BlockedLength_);
        const size_t end = std::min(text.size(), to + 1);
        MarkSetMatches(Pass_, Blocked_.Set, &Blocked_.Entries, Blocked_.Entries.size(), text.substr(start, end - start),
                       run);
    }

    void TBlockedSetPass::MarkWhole(TStringBuf text, TVector<bool>& run) const {
        MarkSetMatches(Pass_, Whole_.Set, &Whole_.Entries, Whole_.Entries.size(), text, run);
    }
}  // namespace NSearchers
