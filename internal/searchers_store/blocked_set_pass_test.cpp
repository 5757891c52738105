#include "internal/searchers_store/blocked_set_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "internal/searchers/testing/random.h"
#include "util/generic/string.h"

using NSearchers::ESetPass;
using NSearchers::TBlockedSetPass;

namespace {
    // Expressions whose matches need the bytes around them in the text,
    // whatever block they end in; the last three have no bound on their
    // length. Expression i is entry 2i + 1 of a table twice as long.
    const TVector<TString>& Patterns() {
        static const TVector<TString> patterns = {
            "ab[0-9]{3}cd",        // longest of the bounded ones
            "\\Bkey=[a-z]{3}\\B",  // as long, and needs the bytes around the match
            "[a-z]{2}=val\\B",     // needs the byte after it
            "^st",              // only at the start of the text
            "en$",              // only at its end
            "q?",               // matches the empty text
            "(?:xy|zzz){2}",
            "never[0-9]",
            "fo.*ba",
            "w+v",
            "absent.+",
        };
        return patterns;
    }

    size_t Entry(size_t expression) {
        return 2 * expression + 1;
    }

    TBlockedSetPass& Compiled(TBlockedSetPass& pass) {
        for (size_t i = 0; i < Patterns().size(); ++i) {
            pass.Add(Patterns()[i], Entry(i));
        }
        EXPECT_TRUE(pass.Compile());
        return pass;
    }

    // The entries of the expressions that one set pass over the whole text finds.
    TVector<bool> Expected(TStringBuf text) {
        RE2::Set set(NSearchers::SetPassOptions(), RE2::UNANCHORED);
        for (const TString& pattern : Patterns()) {
            set.Add(re2::StringPiece(pattern.data(), pattern.size()), nullptr);
        }
        EXPECT_TRUE(set.Compile());
        std::vector<int> matches;
        set.Match(re2::StringPiece(text.data(), text.size()), &matches);
        TVector<bool> run(2 * Patterns().size() + 1, false);
        for (int match : matches) {
            run[Entry(static_cast<size_t>(match))] = true;
        }
        return run;
    }

    TVector<bool> InBlocks(const TBlockedSetPass& pass, TStringBuf text, size_t block) {
        TVector<bool> run(2 * Patterns().size() + 1, false);
        size_t from = 0;
        do {
            const size_t to = std::min(text.size(), from + block);
            pass.MarkBlock(text, from, to, run);
            from = to;
        } while (from < text.size());
        pass.MarkWhole(text, run);
        return run;
    }

    // Texts of pieces that make and nearly make matches, in random order.
    TString RandomText(ui64 seed) {
        const TStringBuf pieces[] = {"ab123cd", "ab12cd", "xkey=abcd", " key=abc", "ab=valx", "ab=val ", "st", "en",
                                     "q",       "xyzzz",  "xyxy",    "fo",      "ba",      "ww",      "v",  " ",
                                     "a",       "e",      "n",       "never",   "5",       "absent",  "absent "};
        NSearchersTesting::TRandom random(seed);
        TString text;
        for (size_t i = random.Below(30); i > 0; --i) {
            text += pieces[random.Below(std::size(pieces))];
        }
        return text;
    }

    ESetPass GivingUp(const RE2::Set&, TStringBuf, std::vector<int>*) {
        return ESetPass::OutOfMemory;
    }
}  // namespace

TEST(TBlockedSetPassTest, BlocksMarkWhatOnePassOverTheTextMarks) {
    TBlockedSetPass pass;
    Compiled(pass);
    TVector<TString> texts = {"", "st", "en", "ab123cd", "xkey=abcd", "ab=valx", "fo----ba", "wwwwv", "xyzzz"};
    for (ui64 seed = 1; seed <= 2000; ++seed) {
        texts.push_back(RandomText(seed));
    }
    size_t matched = 0;
    for (const TString& text : texts) {
        TVector<bool> expected = Expected(text);
        matched += std::count(expected.begin(), expected.end(), true);
        for (size_t block : {1, 2, 3, 5, 8, 1000}) {
            TVector<bool> marked = InBlocks(pass, text, block);
            // A window's edges are a text's edges to the set: the anchored
            // expressions may be marked in vain, which costs only their search.
            for (size_t anchored : {Entry(3), Entry(4)}) {
                EXPECT_TRUE(marked[anchored] || !expected[anchored]) << text;
                marked[anchored] = expected[anchored];
            }
            EXPECT_EQ(marked, expected) << "\"" << text << "\" in blocks of " << block;
        }
    }
    // Most expressions match some texts and miss others.
    EXPECT_GT(matched, texts.size() * 3);
}

TEST(TBlockedSetPassTest, APassThatGivesUpMarksEveryEntryOfItsSet) {
    TBlockedSetPass pass(&GivingUp);
    Compiled(pass);
    const TVector<bool> run = InBlocks(pass, "nothing here", 4);
    for (size_t i = 0; i < Patterns().size(); ++i) {
        EXPECT_TRUE(run[Entry(i)]) << Patterns()[i];
        EXPECT_FALSE(run[Entry(i) - 1]);
    }
    EXPECT_EQ(pass.Entries().size(), Patterns().size());
}
