#pragma once

// ISearcher: what the searchers store knows of a searcher.
//
//   searcher->Compile();                       // once
//   for (TString& p : searcher->Patterns()) set.Add(p);
//   searcher->Search({text, patternId}, findings);

#include <re2/re2.h>

#include "internal/searchers/compiled_pattern.h"
#include "internal/searchers/literal_pass.h"
#include "internal/searchers/search_state.h"
#include "internal/searchers/secret_match.h"
#include "internal/validation/validator.h"
#include "util/generic/maybe.h"
#include "util/generic/ptr.h"
#include "util/generic/string.h"
#include "util/generic/vector.h"

namespace NSearchers {
    using TValidatorHolder = THolder<NValidation::IValidator>;

    class ISearcher {
    public:
        virtual ~ISearcher() = default;

        // Builds the searcher's expressions; false when one does not compile.
        // Must be called once before anything else.
        virtual bool Compile() = 0;
        // Appends the findings of the compiled pattern `state.PatternId` in
        // `state.Text`; false for an unknown pattern id. The state's horizon
        // is not read: every place in its hits is known.
        virtual bool Search(const TSearchState& state, TVector<TSecretMatch>& out) const = 0;
        // Search in parts, for a caller that learns the places of the
        // literal block by block: goes as far as the places before
        // state.Horizon allow and keeps where it stands in `progress`. Called
        // again with the same text, pattern and hits and a later horizon, it
        // goes on; the findings appended over all calls up to one whose
        // horizon is at or past the end of the text are those of Search.
        virtual bool SearchPart(const TSearchState& state, TSearchProgress& progress,
                                TVector<TSecretMatch>& out) const = 0;
        // As Search, but keeps only the findings that the validator accepts,
        // or all or none as ValidationMode says. False when nothing is kept.
        virtual bool SearchValidated(const TSearchState& state, TVector<TSecretMatch>& out) const = 0;
        // The texts the store adds to its pattern set; position j is pattern id j.
        virtual TVector<TString> Patterns() const = 0;
        // Literals of which every match of pattern j holds one; empty when
        // the pattern has none that the analysis can name. Search is given
        // their places in TSearchState::Hits.
        virtual TMaybe<TLiteralGroup> RequiredLiterals(size_t patternId) const = 0;
        // The searcher's name, also the type sent to the validator.
        virtual TString Name() const = 0;
        // Empty: ask the validator about each finding; true: keep every
        // finding; false: keep none.
        virtual TMaybe<bool> ValidationMode() const = 0;
    };

    // The options of every searcher expression: 8 MiB, Latin-1 (one byte is one
    // character, so \w \d \s are ASCII classes), case-sensitive, capturing.
    RE2::Options SearcherRe2Options();
}  // namespace NSearchers
