#pragma once

// TLiteralPass: one pass over a text that finds where the literals of many
// expressions occur, so that each expression's finder confirms matches at
// those places instead of scanning the text again, and an expression whose
// literal is absent is not searched at all.
//
//   TLiteralPass pass({{{"glpat-"}, false}, {{"x-amz-signature"}, true}});
//   TVector<TLiteralHits> hits = pass.Scan(text);  // one per group
//   if (hits[1].Present()) ...

#include <hs/hs.h>

#include "internal/searchers/probe_blocks.h"

#include <utility>

#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/generic/vector.h"
#include "internal/searchers/token_witness.h"

namespace NSearchers {
    // Alternatives of which every match of an expression holds one; ASCII
    // letters match in either case when CaseInsensitive.
    struct TLiteralGroup {
        TVector<TString> Alternatives;
        bool CaseInsensitive = false;
        // When set, only the places for which it is true are kept: those
        // where, by the bytes before them, a match can hold the literal.
        bool (*Keeps)(TStringBuf text, size_t place) = nullptr;
        // Set when every place that Keeps keeps is at the start of the text,
        // right after a byte that is not an ASCII letter or digit, or three
        // bytes after a "%": the vector loop passes over the rest unasked.
        bool AfterNonAlnum = false;
        // What every match holds right after the alternative (bytes as
        // written, whatever CaseInsensitive says): places without it are
        // not kept.
        TVector<TWitnessStep> Then = {};

        bool operator==(const TLiteralGroup& other) const = default;
    };

    // Where one group's alternatives start in a text.
    struct TLiteralHits {
        // Every start, in increasing order, unless Dense. Texts longer than
        // 32 bits can count are never given places.
        TVector<ui32> Starts;
        // The text held more places than are worth keeping: Starts is empty
        // and whoever needs them looks for the literal itself.
        bool Dense = false;
        // Every place is followed by what the group's Then asks.
        bool Followed = false;

        bool Present() const noexcept { return Dense || !Starts.empty(); }
    };

    class TLiteralPass {
    public:
        // Whether this processor has what the literal engine needs; without
        // it every scan would fail.
        static bool PlatformSupported() noexcept;

        // Throws TSystemError when the literals cannot be compiled.
        explicit TLiteralPass(const TVector<TLiteralGroup>& groups);
        ~TLiteralPass();

        TLiteralPass(const TLiteralPass&) = delete;
        TLiteralPass& operator=(const TLiteralPass&) = delete;

        // The hits of every group, in the order of the groups. Safe to call
        // from several threads at once.
        TVector<TLiteralHits> Scan(TStringBuf text) const;

        // One alternative: its group and length, by expression id.
        struct TLiteral {
            size_t Group = 0;
            size_t Length = 0;
        };

        // Alternatives of one or two bytes (case as written) are looked for
        // with vector loops instead of the literal pass, each probing for a
        // few of them at once: far cheaper per place than the pass's reports.
        struct TShortLiteral {
            size_t Group = 0;
            TString Text;
        };
        struct TShortScan {
            TProbeBytes Probes{};
            TVector<TShortLiteral> Literals;
        };

    private:
        size_t GroupCount_ = 0;
        // The vector loops over the short alternatives.
        TVector<TShortScan> ShortScans_;
        // Tells the passes apart for the scratch space of each thread.
        ui64 Serial_ = 0;
        TVector<TLiteral> Literals_;  // by expression id
        // Each group's Keeps, by group.
        TVector<bool (*)(TStringBuf, size_t)> Keeps_;
        // Each group's Then, by group.
        TVector<TVector<TWitnessStep>> Thens_;
        hs_database_t* Database_ = nullptr;
    };
}  // namespace NSearchers
