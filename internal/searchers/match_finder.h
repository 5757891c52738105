#pragma once

// TMatchFinder: the successive matches of one expression in a text, exactly as
// repeated RE2::FindAndConsume finds them (each search starts where the last
// match ended, and "^" stands for that start), but faster: where the
// expression has a literal that every match holds at a bounded distance from
// its start, the finder looks for the literal first and confirms a match with
// an anchored match at each possible start, in increasing order.
//
//   TMatchFinder finder(regex, witness, EBoundary::Punctuation);
//   TMatchFinder::TCursor cursor;
//   re2::StringPiece capture;
//   while (finder.Next(text, cursor, capture)) { ... }
//
// Each anchored match sees the text only up to the end that the expression's
// reach allows from its start (TMatchReach), and is charged for those bytes.
// A text can hold the literal so densely, or so many long attempts, that
// confirming every place costs more than a plain scan of the automaton; the
// finder then goes on with plain FindAndConsume, which gives the same matches.

#include <re2/re2.h>

#include <array>
#include <bitset>

#include "internal/searchers/literal_pass.h"
#include "internal/searchers/literal_scanner.h"
#include "internal/searchers/match_reach.h"
#include "internal/searchers/token_witness.h"
#include "util/generic/maybe.h"
#include "util/generic/strbuf.h"

namespace NSearchers {
    class TMatchFinder {
    public:
        // What a match starts with, before the witness's range begins.
        enum class EBoundary {
            None,         // the witness range counts from the match start
            Punctuation,  // one byte that may stand before a token
            Percent,      // "%" and two hex digits
        };

        // Without a witness every search is a plain FindAndConsume.
        // `caseInsensitive` makes the witness alternatives match in any case.
        // With a boundary, `shape` (FixedTokenShape of the token) lets a
        // place be confirmed by comparing bytes, without the automaton.
        TMatchFinder(const RE2& regex, TMaybe<TTokenWitness> witness, EBoundary boundary, bool caseInsensitive = false,
                     TMaybe<TVector<std::bitset<256>>> shape = Nothing());

        // Where a search of one text stands.
        struct TCursor {
            // The next search starts here: the end of the last match.
            size_t Pos = 0;
            // The work of confirming places; once spent, the search goes on
            // with plain FindAndConsume.
            TScanBudget Budget;
            // The bytes that anchored matches were allowed to read: each
            // reads no further than its window and the one byte after it.
            size_t AttemptBytes = 0;
            // Where the witness starts in the text, when a literal pass
            // found that already; otherwise the finder looks for it. Places
            // marked Followed were checked against what follows the witness.
            const TLiteralHits* Hits = nullptr;
            // Every place in Hits that starts before this is known; the
            // finder waits for those after it unless the horizon is at or
            // past the end of the text. The caller moves it on between calls.
            size_t Horizon = static_cast<size_t>(-1);
            // Hits before this one start before the last place looked from.
            size_t NextHit = 0;
            // Set when Next stopped for a place beyond the horizon; the
            // search goes on from From, with every start below Tried tried.
            bool Waiting = false;
            size_t From = 0;
            size_t Tried = 0;
            // Set once there is no further match.
            bool Finished = false;
        };

        // Finds the leftmost match that starts at or after cursor.Pos: stores
        // group 1 in capture, moves cursor.Pos to the end of the match and
        // returns true; false when there is none, or when finding it needs a
        // place beyond cursor.Horizon (cursor.Waiting is then set, and a call
        // with a later horizon goes on). The matches over all calls are
        // those of calls with every place known.
        bool Next(TStringBuf text, TCursor& cursor, re2::StringPiece& capture) const;

    private:
        // Next, save that it does not mark the cursor finished.
        bool NextMatch(TStringBuf text, TCursor& cursor, re2::StringPiece& capture) const;
        bool NextPlain(TStringBuf text, TCursor& cursor, re2::StringPiece& capture) const;
        // Witness_->Find, or the same answer from the cursor's hits;
        // NotYetKnown when the answer lies beyond the cursor's horizon.
        size_t FindWitness(TStringBuf text, size_t from, TCursor& cursor) const;
        static constexpr size_t NotYetKnown = TStringBuf::npos - 1;
        bool BoundaryAt(TStringBuf text, size_t pos) const;
        // Whether an alternative of the witness starts at `pos` and is
        // followed by what follows it in every match; true when nothing is known.
        bool FollowedAt(TStringBuf text, size_t pos) const;
        // The end of the match of a fixed-shape token with its boundaries
        // that starts at `start`, as the expression over the whole text
        // gives it; npos when there is none.
        size_t ShapeMatchEnd(TStringBuf text, size_t start) const;
        // Group 1 of the match that starts at `start` of `rest`.
        re2::StringPiece Capture(re2::StringPiece rest, size_t start, size_t end, re2::StringPiece match) const;

        const RE2* Regex_;
        EBoundary Boundary_;
        // Where the witness is, when there is one.
        TMaybe<TLiteralScanner> Witness_;
        // How far an anchored match can read; without it, to the end of the text.
        TMaybe<TMatchReach> Reach_;
        // Offsets of the witness from the match start.
        size_t MinOffset_ = 0;
        size_t MaxOffset_ = 0;
        // The witness's alternatives and what follows them in every match,
        // so that a place without it is passed over before any attempt.
        TVector<TString> Followed_;
        TVector<TWitnessStep> Then_;
        // The bytes allowed at each place of the token, when its length is fixed.
        TVector<std::bitset<256>> Shape_;
    };
}  // namespace NSearchers
