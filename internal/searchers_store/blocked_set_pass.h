#pragma once

// TBlockedSetPass: which of some expressions can match anywhere in a text,
// told by pattern set passes that read the text one block at a time, so that
// they can follow the literal pass block by block while each block is in the
// cache. An expression whose matches have a bounded length is looked for in
// each block's window, which starts that length before the block; one whose
// matches may be longer goes through one pass over the whole text.
//
//   TBlockedSetPass pass;
//   pass.Add("ab[0-9]{4}", 7);  // entry 7 of the caller's table
//   pass.Compile();  // true
//   TVector<bool> run(8);
//   TLiteralPass::TScan scan(literals, text);
//   while (scan.Next()) {
//       pass.MarkBlock(text, scan.From(), scan.To(), run);
//   }
//   pass.MarkWhole(text, run);  // run[7]: "ab" and four digits occur in text

#include <re2/set.h>

#include <vector>

#include "util/generic/strbuf.h"
#include "util/generic/vector.h"

namespace NSearchers {
    // The outcome of one set pass.
    enum class ESetPass {
        Matched,      // the matching entry numbers were collected
        NoMatch,      // no entry matches anywhere
        OutOfMemory,  // the set's automaton gave up on this text
    };
    using TSetPass = ESetPass (*)(const RE2::Set& set, TStringBuf text, std::vector<int>* matches);

    // The set pass of RE2.
    ESetPass RunSetPass(const RE2::Set& set, TStringBuf text, std::vector<int>* matches);

    // Marks run[e] for the entries e that a pass of `set` leaves to run
    // over `text`: set entry i is entry entries[i], or entry i when
    // `entries` is null, and `count` is the number of set entries. A pass
    // that gives up marks them all.
    void MarkSetMatches(TSetPass pass, const RE2::Set& set, const TVector<size_t>* entries, size_t count,
                        TStringBuf text, TVector<bool>& run);

    // The options of the store's pattern sets: the searchers' options
    // without capturing groups, unanchored.
    RE2::Options SetPassOptions();

    class TBlockedSetPass {
    public:
        // Matches no longer than this are looked for block by block; each
        // window reads this much of the block before again.
        static constexpr size_t MaxBlockedLength = 4096;

        // `pass` runs every set pass, replaceable so that its failure can be tested.
        explicit TBlockedSetPass(TSetPass pass = &RunSetPass);

        TBlockedSetPass(const TBlockedSetPass&) = delete;
        TBlockedSetPass& operator=(const TBlockedSetPass&) = delete;

        // Adds the expression of `entry`, a position in the caller's table;
        // must come before Compile. The expression must parse.
        void Add(TStringBuf pattern, size_t entry);
        // False when a set does not compile. Must be called once, after
        // every Add, before any Mark.
        bool Compile();

        // Every entry added, in order.
        const TVector<size_t>& Entries() const noexcept { return Entries_; }

        // Marks run[entry] for each entry of bounded matches that has a
        // match ending in the block: after `from` (or at it, for the first
        // block) and at or before `to`. The blocks given for one text must
        // cover it, one after another, the empty text with one empty block.
        // A set that gives up marks all its entries. An expression anchored
        // at the start or end of the text ("^", "$") may be marked for a
        // match at the edge of a block's window: marking more only costs
        // its search.
        void MarkBlock(TStringBuf text, size_t from, size_t to, TVector<bool>& run) const;
        // Marks run[entry] for each entry of unbounded matches that matches
        // somewhere in the text.
        void MarkWhole(TStringBuf text, TVector<bool>& run) const;

    private:
        // One pattern set and the entry of each of its expressions.
        struct TEntrySet {
            RE2::Set Set{SetPassOptions(), RE2::UNANCHORED};
            TVector<size_t> Entries;
        };

        TSetPass Pass_;
        TVector<size_t> Entries_;
        TEntrySet Blocked_;
        // The longest match of the blocked expressions.
        size_t BlockedLength_ = 0;
        TEntrySet Whole_;
    };
}  // namespace NSearchers
