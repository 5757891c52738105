// The work of the store's search grows linearly with the text, whatever the
// text: the bytes that anchored attempts may read, counted by every
// expression's finder, stay within a constant factor of the text's length on
// texts built to make that work grow with the square of the length, and a
// search that goes on block by block does no more work than one over the
// whole text.

#include <gtest/gtest.h>

#include <utility>

#include "internal/searchers/checking.h"
#include "internal/searchers/testing/corpus.h"
#include "internal/searchers/whole.h"
#include "internal/searchers_store/searchers_store.h"

using namespace NSearchersTesting;

namespace {
    // The most bytes that anchored attempts of one expression read over the text.
    size_t MostAttemptBytes(TStringBuf text, TString& worst) {
        size_t most = 0;
        for (const auto& searcher : SearchersStoreInstance()->Searchers()) {
            const auto& checking = dynamic_cast<const NSearchers::TCheckingSearcher&>(*searcher);
            for (size_t i = 0; i < checking.Finders().size(); ++i) {
                NSearchers::TMatchFinder::TCursor cursor;
                re2::StringPiece capture;
                while (checking.Finders()[i].Next(text, cursor, capture)) {
                }
                if (cursor.AttemptBytes > most) {
                    most = cursor.AttemptBytes;
                    worst = checking.Name() + " expression " + TString(std::to_string(i));
                }
            }
        }
        return most;
    }
}  // namespace

TEST(LinearWorkTest, AnchoredAttemptsReadAConstantFactorOfTheText) {
    for (const TRepeatedShape& shape : RepeatedShapes()) {
        for (size_t bytes : {16 << 10, 128 << 10}) {
            const TString text = Repeated(shape, bytes);
            TString worst;
            EXPECT_LE(MostAttemptBytes(text, worst), 4 * text.size() + 8192)
                << shape.Name << " at " << text.size() << " bytes, worst: " << worst;
        }
    }
}

namespace {
    struct TWork {
        TVector<std::pair<size_t, size_t>> Captures;
        size_t Work = 0;
        size_t AttemptBytes = 0;

        bool operator==(const TWork&) const = default;
    };

    void Collect(const NSearchers::TMatchFinder& finder, TStringBuf text, NSearchers::TMatchFinder::TCursor& cursor,
                 TWork& work) {
        re2::StringPiece capture;
        while (finder.Next(text, cursor, capture)) {
            work.Captures.emplace_back(capture.data() - text.data(), capture.size());
        }
        work.Work = cursor.Budget.Work;
        work.AttemptBytes = cursor.AttemptBytes;
    }
}  // namespace

TEST(LinearWorkTest, ASearchInPartsDoesTheWorkOfOneSearch) {
    // Each whole-token expression's finder, given the places of its literal
    // block by block as the store gives them, finds what it finds with all
    // places at once and spends the same work: a part looks again at
    // nothing an earlier one looked at.
    const TSearchersStore& store = *SearchersStoreInstance();
    const NSearchers::TLiteralPass pass(store.LiteralGroups(), NSearchers::TLiteralPass::MinBlockSize);
    TVector<TString> texts = {LogLikeText(64 << 10, 2 << 10)};
    for (const TRepeatedShape& shape : RepeatedShapes()) {
        texts.push_back(Repeated(shape, 8 << 10));
    }
    size_t compared = 0;
    for (const TString& text : texts) {
        const TVector<NSearchers::TLiteralHits> all = pass.Scan(text);
        for (size_t entry = 0; entry < store.Index().size(); ++entry) {
            const auto [searcher, pattern] = store.Index()[entry];
            const auto* whole = dynamic_cast<const NSearchers::TWhole*>(store.Searchers()[searcher].get());
            const size_t group = store.EntryGroups()[entry];
            if (!whole || group == TStringBuf::npos || !all[group].Present() || all[group].Dense) {
                continue;
            }
            const NSearchers::TMatchFinder& finder = whole->Finders()[pattern];
            TWork once;
            NSearchers::TMatchFinder::TCursor cursor;
            cursor.Hits = &all[group];
            Collect(finder, text, cursor, once);
            TWork parts;
            NSearchers::TLiteralPass::TScan scan(pass, text);
            NSearchers::TMatchFinder::TCursor partCursor;
            while (scan.Next()) {
                partCursor.Hits = &scan.Hits()[group];
                partCursor.Horizon = scan.Horizon();
                Collect(finder, text, partCursor, parts);
            }
            EXPECT_EQ(parts, once) << whole->Name() << " expression " << pattern << " in " << text.substr(0, 100);
            ++compared;
        }
    }
    EXPECT_GT(compared, texts.size());
}
