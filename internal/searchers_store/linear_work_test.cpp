// The work of the store's search grows linearly with the text, whatever the
// text: the bytes that anchored attempts may read, counted by every
// expression's finder, stay within a constant factor of the text's length on
// texts built to make that work grow with the square of the length.

#include <gtest/gtest.h>

#include "internal/searchers/checking.h"
#include "internal/searchers/testing/corpus.h"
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
