#pragma once

// TMatchReach: how far an anchored match attempt of an expression can read.
// The expression is read as a row of steps, each a set of bytes taken at most
// so many times (or any number of times); a group that is repeated or holds
// alternatives becomes one step of all its bytes. No thread of an attempt
// that starts at `start` can stand beyond the end that Limit() computes, so
// the attempt decides on the bytes before that end and the one byte at it.
//
//   TMaybe<TMatchReach> reach = TMatchReach::Analyse("[:,]([a-z]+\\.[0-9]{2})");
//   size_t end = reach->Limit(text, start);  // match [start, end) of the text only
//
// Anything the analysis does not understand gives no reach, never a short one.

#include <array>
#include <bitset>

#include "util/generic/maybe.h"
#include "util/generic/strbuf.h"
#include "util/generic/vector.h"

namespace NSearchers {
    class TMatchReach {
    public:
        // The reach of an RE2 expression (Latin-1, Perl classes), or nothing
        // when the expression uses what the analysis does not understand.
        static TMaybe<TMatchReach> Analyse(TStringBuf pattern);

        // An end at or before the end of the text that no attempt starting at
        // `start` reads beyond, save the one byte at it. Reads at most the
        // bytes from `start` to that end and the byte at it.
        size_t Limit(TStringBuf text, size_t start) const noexcept;

        // One step: bytes from the set, at most MaxCount of them.
        struct TStep {
            std::bitset<256> Bytes;
            size_t MaxCount = 0;  // Unbounded for no limit
        };
        static constexpr size_t Unbounded = static_cast<size_t>(-1);

        const TVector<TStep>& Steps() const noexcept { return Steps_; }

    private:
        // A step as Limit reads it: one load per byte instead of a bit test.
        struct TStepTable {
            std::array<bool, 256> Takes{};
            size_t MaxCount = 0;
        };

        TVector<TStep> Steps_;
        TVector<TStepTable> Tables_;
    };
}  // namespace NSearchers
