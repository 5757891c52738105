#include "internal/searchers/match_finder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/searchers/whole.h"

namespace NSearchers {
    namespace {
        size_t BoundaryLength(TMatchFinder::EBoundary boundary) {
            switch (boundary) {
                case TMatchFinder::EBoundary::None:
                    return 0;
                case TMatchFinder::EBoundary::Punctuation:
                    return 1;
                case TMatchFinder::EBoundary::Percent:
                    return 3;
            }
            return 0;
        }

        // How many hits ahead FindWitness asks for the text.
        constexpr size_t PrefetchAhead = 8;
    }  // namespace

    TMatchFinder::TMatchFinder(const RE2& regex, TMaybe<TTokenWitness> witness, EBoundary boundary,
                               bool caseInsensitive, TMaybe<TVector<std::bitset<256>>> shape)
        : Regex_(&regex), Boundary_(boundary) {
        if (witness && !witness->Alternatives.empty() && !witness->Alternatives.front().empty()) {
            MinOffset_ = witness->MinOffset + BoundaryLength(boundary);
            MaxOffset_ = witness->MaxOffset + BoundaryLength(boundary);
            // Letters of another case would not be in the steps.
            if (!caseInsensitive && !witness->Then.empty()) {
                Followed_ = witness->Alternatives;
                Then_ = witness->Then;
            }
            Witness_.emplace(std::move(witness->Alternatives), caseInsensitive);
            Reach_ = TMatchReach::Analyse(regex.pattern());
            if (shape && boundary != EBoundary::None) {
                Shape_ = std::move(*shape);
                // The shape checks every byte that the follow check would.
                Followed_.clear();
            }
        }
    }

    bool TMatchFinder::NextPlain(TStringBuf text, TCursor& cursor, re2::StringPiece& capture) const {
        re2::StringPiece input(text.data() + cursor.Pos, text.size() - cursor.Pos);
        if (!RE2::FindAndConsume(&input, *Regex_, &capture)) {
            return false;
        }
        cursor.Pos = static_cast<size_t>(input.data() - text.data());
        return true;
    }

    size_t TMatchFinder::FindWitness(TStringBuf text, size_t from, TCursor& cursor) const {
        if (!cursor.Hits || cursor.Hits->Dense) {
            return Witness_->Find(text, from, cursor.Budget);
        }
        const TVector<ui32>& starts = cursor.Hits->Starts;
        // Places added since the last call may have moved the later ones.
        size_t next = std::min(cursor.NextHit, starts.size());
        if (next > 0 && starts[next - 1] >= from) {
            next = 0;  // looking again from further back
        }
        // The next hit is usually close: step a little before searching.
        for (size_t steps = 0; next < starts.size() && starts[next] < from; ++next, ++steps) {
            if (steps == 8) {
                next = static_cast<size_t>(std::lower_bound(starts.begin() + next, starts.end(), static_cast<ui32>(from)) - starts.begin());
                break;
            }
        }
        cursor.NextHit = next;
        if (next == starts.size() || starts[next] >= cursor.Horizon) {
            return cursor.Horizon >= text.size() ? TStringBuf::npos : NotYetKnown;
        }
        // Hits lie far apart in a long text, and each finder walks its own:
        // ask for the bytes of a later one early, so that its checks do not
        // wait for memory.
        if (next + PrefetchAhead < starts.size()) {
            const size_t later = starts[next + PrefetchAhead];
            __builtin_prefetch(text.data() + (later >= MaxOffset_ ? later - MaxOffset_ : 0));
        }
        cursor.Budget.Spend(starts[next]);
        return starts[next];
    }

    bool TMatchFinder::FollowedAt(TStringBuf text, size_t pos) const {
        if (Followed_.empty()) {
            return true;
        }
        const TStringBuf rest = text.substr(pos);
        for (const TString& alternative : Followed_) {
            if (rest.StartsWith(alternative) && StepsMayStartAt(Then_, text, pos + alternative.size())) {
                return true;
            }
        }
        return false;
    }

    bool TMatchFinder::BoundaryAt(TStringBuf text, size_t pos) const {
        switch (Boundary_) {
            case EBoundary::None:
                return true;
            case EBoundary::Punctuation:
                return TWhole::IsLeftBoundaryByte(text[pos]);
            case EBoundary::Percent:
                return text[pos] == '%';
        }
        return false;
    }

    size_t TMatchFinder::ShapeMatchEnd(TStringBuf text, size_t start) const {
        // Only the first byte of the boundary before the token is checked
        // already; the one after it is a byte that may end a token, or the
        // end of the text.
        if (Boundary_ == EBoundary::Percent && !TWhole::IsPercentBoundary(text.substr(start), false)) {
            return TStringBuf::npos;
        }
        const size_t prefix = BoundaryLength(Boundary_);
        const size_t tokenEnd = start + prefix + Shape_.size();
        if (tokenEnd > text.size()) {
            return TStringBuf::npos;
        }
        for (size_t i = 0; i < Shape_.size(); ++i) {
            if (!Shape_[i].test(static_cast<unsigned char>(text[start + prefix + i]))) {
                return TStringBuf::npos;
            }
        }
        if (tokenEnd == text.size()) {
            return tokenEnd;
        }
        if (Boundary_ == EBoundary::Punctuation) {
            return TWhole::IsRightBoundaryByte(text[tokenEnd]) ? tokenEnd + 1 : TStringBuf::npos;
        }
        return TWhole::IsPercentBoundary(text.substr(tokenEnd), true) ? tokenEnd + 3 : TStringBuf::npos;
    }

    re2::StringPiece TMatchFinder::Capture(re2::StringPiece rest, size_t start, size_t end,
                                           re2::StringPiece match) const {
        const size_t matchEnd = static_cast<size_t>(match.data() + match.size() - rest.data());
        const size_t prefix = BoundaryLength(Boundary_);
        // Before the end of the text the closing boundary cannot be "$", so it
        // is the boundary byte or its percent-encoded form. At the very end it
        // may be either, and only the full match with its group can tell.
        if (Boundary_ != EBoundary::None && matchEnd < rest.size()) {
            const size_t suffix = prefix;
            return re2::StringPiece(match.data() + prefix, match.size() - prefix - suffix);
        }
        re2::StringPiece groups[2];
        Regex_->Match(rest, start, end, RE2::ANCHOR_START, groups, 2);
        return groups[1];
    }

    bool TMatchFinder::Next(TStringBuf text, TCursor& cursor, re2::StringPiece& capture) const {
        if (cursor.Finished) {
            return false;
        }
        const bool found = NextMatch(text, cursor, capture);
        cursor.Finished = !found && !cursor.Waiting;
        return found;
    }

    bool TMatchFinder::NextMatch(TStringBuf text, TCursor& cursor, re2::StringPiece& capture) const {
        const bool resumed = std::exchange(cursor.Waiting, false);
        if (!Witness_ || cursor.Budget.Exhausted) {
            return NextPlain(text, cursor, capture);
        }
        const size_t pos = cursor.Pos;
        // The searches of FindAndConsume see only what is left of the text.
        const re2::StringPiece rest(text.data() + pos, text.size() - pos);
        size_t tried = resumed ? cursor.Tried : pos;  // every start below this has been tried
        // Once the work of looking is spent, a plain scan goes on from the
        // first start not yet ruled out: every start before it has been
        // tried, and no expression here looks behind its start.
        auto goPlain = [&](size_t from) {
            cursor.Pos = from;
            return NextPlain(text, cursor, capture);
        };
        for (size_t from = resumed ? cursor.From : pos + MinOffset_; from < text.size();) {
            const size_t found = FindWitness(text, from, cursor);
            if (found == NotYetKnown) {
                cursor.Waiting = true;
                cursor.From = from;
                cursor.Tried = tried;
                return false;
            }
            if (found == TStringBuf::npos) {
                return false;
            }
            const size_t first = std::max(tried, found >= MaxOffset_ ? found - MaxOffset_ : 0);
            if (cursor.Budget.Exhausted) {
                return goPlain(first);
            }
            // No match holds its witness here. A start in range may still
            // hold one further on, where a later place will try it, so the
            // starts below this place's range do not count as tried.
            const bool followChecked = cursor.Hits && !cursor.Hits->Dense && cursor.Hits->Followed;
            if (!followChecked && !FollowedAt(text, found)) {
                from = found + 1;
                continue;
            }
            const size_t last = found - MinOffset_;
            for (size_t start = first; start <= last; ++start) {
                if (!BoundaryAt(text, start)) {
                    continue;
                }
                if (!Shape_.empty()) {
                    // The token's bytes, then the closing boundary.
                    const size_t reads = std::min(text.size(), start + BoundaryLength(Boundary_) * 2 + Shape_.size()) - start;
                    if (!cursor.Budget.Spend(start, TScanBudget::AttemptCost + reads)) {
                        return goPlain(start);
                    }
                    cursor.AttemptBytes += reads;
                    const size_t matchEnd = ShapeMatchEnd(text, start);
                    if (matchEnd != TStringBuf::npos) {
                        capture = re2::StringPiece(text.data() + start + BoundaryLength(Boundary_), Shape_.size());
                        cursor.Pos = matchEnd;
                        return true;
                    }
                    continue;
                }
                // No thread of the attempt gets past `end`, so the match
                // that ends the search there is the one over the whole text;
                // the byte at `end` still decides "$" and the boundary.
                const size_t end = Reach_ ? Reach_->Limit(text, start) : text.size();
                if (!cursor.Budget.Spend(start, TScanBudget::AttemptCost + end - start)) {
                    return goPlain(start);
                }
                cursor.AttemptBytes += end - start;
                // The whole match alone needs no more than the automaton.
                re2::StringPiece match;
                if (Regex_->Match(rest, start - pos, end - pos, RE2::ANCHOR_START, &match, 1)) {
                    capture = Capture(rest, start - pos, end - pos, match);
                    cursor.Pos = static_cast<size_t>(match.data() + match.size() - text.data());
                    return true;
                }
            }
            tried = std::max(tried, last + 1);
            from = found + 1;
        }
        return false;
    }
}  // namespace NSearchers
