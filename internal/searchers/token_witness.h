#pragma once

// What a token pattern says of a literal that every match holds: its
// alternatives and how far from the start of the token it may stand.
//
//   TMaybe<TTokenWitness> w = FindTokenWitness("glpat-[0-9a-zA-Z\\-\\_]{20}", true);
//   // w->Alternatives == {"glpat-"}, w->MinOffset == w->MaxOffset == 0
//
// Only the literal run that comes first in the pattern is taken, after at most
// a stretch of fixed-width classes with bounded repeats; anything the
// analysis does not understand gives no witness, never a wrong one.

#include <bitset>

#include "util/generic/maybe.h"
#include "util/generic/string.h"
#include "util/generic/vector.h"

namespace NSearchers {
    // A run of Min to Max bytes of one set (Max may be unbounded), or, when
    // Texts is not empty, one of those texts.
    struct TWitnessStep {
        std::bitset<256> Bytes;
        size_t Min = 1;
        size_t Max = 1;
        TVector<TString> Texts = {};
        // Whether the step after this one cannot begin with a byte of this
        // run's set, so that the run can only be taken whole.
        bool NextDisjoint = false;

        bool operator==(const TWitnessStep& other) const = default;
    };

    struct TTokenWitness {
        // Every match of the token holds one of these at an offset in
        // [MinOffset, MaxOffset] from the token's first byte.
        TVector<TString> Alternatives;
        size_t MinOffset = 0;
        size_t MaxOffset = 0;
        // Right after the alternative, every match holds FollowCount bytes of
        // this set; every byte, none counted, when the pattern does not say.
        std::bitset<256> Follow = std::bitset<256>().set();
        size_t FollowCount = 0;
        // Right after the alternative, every match holds a text of these
        // steps one after another, as far as the pattern is read; empty when
        // nothing is known.
        TVector<TWitnessStep> Then = {};
    };

    // Whether a text of the steps, one after another, may start at `pos` of
    // `text`: false only when none does. The work is bounded; past the
    // bound the answer is true.
    bool StepsMayStartAt(const TVector<TWitnessStep>& steps, TStringBuf text, size_t pos) noexcept;

    // The witness of a token pattern. With `separatorAlternatives` the escaped
    // ":", "|" and "." also stand for their percent-encoded forms with either
    // case of the last hex digit, as the searchers rewrite them.
    TMaybe<TTokenWitness> FindTokenWitness(TStringBuf pattern, bool separatorAlternatives);

    // The bytes allowed at each place of a token whose every match has one
    // length: a pattern of literals and classes with fixed repeats only.
    // Nothing for any other pattern, or one with a separator that may be
    // percent-encoded (its width varies).
    //
    //   FixedTokenShape("glpat-[0-9a-zA-Z\\-\\_]{20}", true)  // 26 sets
    TMaybe<TVector<std::bitset<256>>> FixedTokenShape(TStringBuf pattern, bool separatorAlternatives);
}  // namespace NSearchers
