#pragma once

// TLiteralScanner: finds where any of a few literal alternatives occurs in a
// text. It compares 16 positions at a time on two byte offsets that the
// alternatives share (their first byte and the most selective later one),
// and checks the alternatives in full only where both agree.
//
//   TLiteralScanner scanner({"3:serv:", "3%3Aserv%3A"});
//   size_t pos = scanner.Find(text, 0);

#include "util/generic/maybe.h"
#include "util/generic/string.h"
#include "util/generic/vector.h"

namespace NSearchers {
    // The work of looking through one text, in units of about one byte of a
    // plain scan of the automaton. Once more has been spent than the bytes
    // covered allow, the looking stops, so that a text dense with near misses
    // or with long anchored attempts costs no more than a few plain scans.
    struct TScanBudget {
        // Checking one place for a literal.
        static constexpr size_t PlaceCost = 64;
        // One anchored attempt, besides the bytes it may read.
        static constexpr size_t AttemptCost = 64;

        size_t Work = 0;
        bool Exhausted = false;

        // Counts `cost` spent at `at`; false once the budget is spent.
        bool Spend(size_t at, size_t cost = PlaceCost) noexcept {
            Work += cost;
            if (Work > 4096 + 2 * at) {
                Exhausted = true;
            }
            return !Exhausted;
        }
    };

    class TLiteralScanner {
    public:
        // The alternatives must not be empty. With `caseInsensitive` they
        // match ASCII letters in either case.
        explicit TLiteralScanner(TVector<TString> alternatives, bool caseInsensitive = false);

        // The first position at or after `from` where an alternative starts;
        // TStringBuf::npos when there is none. When the budget runs out, the
        // position where the looking stopped, with budget.Exhausted set: no
        // alternative starts in [from, that position).
        size_t Find(TStringBuf text, size_t from, TScanBudget& budget) const;

        // Whether an alternative starts at pos.
        bool MatchesAt(TStringBuf text, size_t pos) const;

    private:
        // The bytes that may stand at one offset from an alternative's start.
        struct TProbe {
            size_t Offset = 0;
            TString Bytes;  // at most MaxProbeBytes
        };

        TVector<TString> Alternatives_;
        bool CaseInsensitive_;
        size_t MinLength_;
        TProbe First_;
        TMaybe<TProbe> Second_;
    };
}  // namespace NSearchers
