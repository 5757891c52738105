/*
 * Computes the findings a store should report, by a slow route: the store's set pass names the
 * matched index entries, repeats are dropped, and each entry is looked up through Index() to find
 * its searcher. A TWhole searcher reruns that one compiled expression over the full text and keeps
 * every capture its check accepts. A TPrefixed searcher reruns all of its expressions. Searchers
 * of any other type add nothing.
 */
#include "internal/searchers_store/testing/reference.h"

#include <algorithm>

#include "internal/searchers/prefixed.h"
#include "internal/searchers/whole.h"

namespace NSearchersTesting {
    namespace {
        using namespace NSearchers;

        // Every match of the expression in turn; stops early when `onMatch` says so.
        template <typename TOnMatch>
        void FindAndConsumeAll(TStringBuf text, const RE2& regex, TOnMatch onMatch) {
            re2::StringPiece input(text.data(), text.size());
            re2::StringPiece capture;
            // FindAndConsume moves `input` past each match and fills `capture` with the
            // expression's first group, so matches are visited left to right without overlap.
            while (RE2::FindAndConsume(&input, regex, &capture)) {
                if (!onMatch(TStringBuf(capture.data(), capture.size()))) {
                    return;
                }
            }
        }

        void SearchWhole(const TWhole& searcher, size_t entry, TStringBuf text, TVector<TSecretMatch>& out) {
            const TCompiledPattern& compiled = searcher.Compiled()[entry];
            FindAndConsumeAll(text, *compiled.Regexp, [&](TStringBuf capture) {
                searcher.AppendIfChecked(compiled.PatternId, text, capture, out);
                return true;
            });
        }

        // At most one finding per expression: the first that passes the check.
        void SearchPrefixed(const TPrefixed& searcher, TStringBuf text, TVector<TSecretMatch>& out) {
            for (const TCompiledPattern& compiled : searcher.Compiled()) {
                FindAndConsumeAll(text, *compiled.Regexp, [&](TStringBuf capture) {
                    // Returning false as soon as AppendIfChecked accepts a capture ends the scan
                    // for this expression, which is what caps it at one finding.
                    return !searcher.AppendIfChecked(compiled.PatternId, text, capture, out);
                });
            }
        }
    }  // namespace

    TVector<TSecretMatch> ReferenceSearch(const TSearchersStore& store, TStringBuf text) {
        TVector<TSecretMatch> findings;
        std::vector<int> matches;
        // Any result other than Matched, whatever the reason, yields an empty list.
        if (TSearchersStore::RunSetPass(store.Set(), text, &matches) != TSearchersStore::ESetPass::Matched) {
            return findings;
        }
        // Sort plus unique visits each matched entry once, in increasing entry order, which fixes
        // the order of the findings.
        std::sort(matches.begin(), matches.end());
        matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
        for (int entry : matches) {
            // Only SearchWhole uses `pattern`; a prefixed searcher rescans all its expressions
            // whichever entry matched.
            const auto [searcherIndex, pattern] = store.Index()[static_cast<size_t>(entry)];
            const ISearcher* searcher = store.Searchers()[searcherIndex].get();
            if (const auto* whole = dynamic_cast<const TWhole*>(searcher)) {
                SearchWhole(*whole, pattern, text, findings);
            } else if (const auto* prefixed = dynamic_cast<const TPrefixed*>(searcher)) {
                SearchPrefixed(*prefixed, text, findings);
            }
        }
        return findings;
    }
}  // namespace NSearchersTesting
