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
    // The work of looking through one text: each place checked counts. Once
    // there is more of it than the bytes covered allow, the looking stops,
    // so that a text dense with near misses costs no more than one plain
    // scan of the automaton.
    struct TScanBudget {
        size_t Work = 0;
        bool Exhausted = false;

        // Counts one place checked at `at`; false once the budget is spent.
        bool Spend(size_t at) noexcept {
            if (++Work > 64 + at / 32) {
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
