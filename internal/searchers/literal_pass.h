#pragma once

// TLiteralPass: one pass over a text that finds where the literals of many
// expressions occur, so that each expression's finder confirms matches at
// those places instead of scanning the text again, and an expression whose
// literal is absent is not searched at all.
//
//   TLiteralPass pass({{{"glpat-"}, false}, {{"x-amz-signature"}, true}});
//   TVector<TLiteralHits> hits = pass.Scan(text);  // one per group
//   if (hits[1].Present()) ...
//
// The pass walks the text in blocks that fit the processor's cache: every
// loop it makes looks at one block before any reads the next, so that a long
// text comes from memory once, not once per loop. A caller that reads the
// text around the places too does it block by block with a TScan:
//
//   TLiteralPass::TScan scan(pass, text);
//   while (scan.Next()) {
//       // scan.Hits(): every place before scan.Horizon() is known
//   }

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

        // The bytes of a block: half the second-level cache of the
        // machines we measure on (2 MiB), so that a block stays there while
        // every loop and the searchers' state read it. Smaller blocks cost
        // more in the searchers' state fetched again for each block than
        // they save.
        static constexpr size_t DefaultBlockSize = 1 << 20;
        // Blocks are never smaller: the vector loops read a little around
        // each position.
        static constexpr size_t MinBlockSize = 64;

        // Throws TSystemError when the literals cannot be compiled. A
        // `blockSize` below MinBlockSize counts as MinBlockSize.
        explicit TLiteralPass(const TVector<TLiteralGroup>& groups, size_t blockSize = DefaultBlockSize);
        ~TLiteralPass();

        TLiteralPass(const TLiteralPass&) = delete;
        TLiteralPass& operator=(const TLiteralPass&) = delete;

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

        // The scan of one text, one block at a time. The pass and the text
        // must outlive it; scans of one pass may run on several threads at once.
        class TScan {
        public:
            TScan(const TLiteralPass& pass, TStringBuf text);

            TScan(const TScan&) = delete;
            TScan& operator=(const TScan&) = delete;

            // Looks for the literals of the next block; false once the text
            // is done. The empty text is one empty block.
            bool Next();
            // The block that the last Next looked at.
            size_t From() const noexcept { return From_; }
            size_t To() const noexcept { return To_; }
            // Every place that starts before the horizon is in Hits(), and
            // each group's Starts are in increasing order; places after it
            // may still come. At or past the end of the text once the last
            // block is looked at. A group may turn dense with any block.
            size_t Horizon() const noexcept { return Horizon_; }
            // One per group; the vector stays where it is for the whole scan.
            const TVector<TLiteralHits>& Hits() const noexcept { return Hits_; }

        private:
            friend class TLiteralPass;

            // Where the vector loop of a few short literals stands.
            struct TShortCursor {
                // Every position before this one has been looked at.
                size_t Pos = 0;
                // Every group of its literals is dense: nothing more to look for.
                bool Done = false;
            };
            // What a vector loop's candidate check is given.
            struct TShortContext {
                TScan* Scan;
                const TVector<TShortLiteral>* Literals;
            };

            void ScanBlock();
            void ScanShort(const TShortScan& shortScan, TShortCursor& cursor);
            void Keep(size_t group, size_t start, size_t end);
            void Order(TVector<ui32>& starts);
            void MakeAllDense();
            static int OnLiteral(unsigned id, unsigned long long from, unsigned long long to, unsigned flags,
                                 void* context);
            static bool OnShort(const void* context, size_t pos);

            const TLiteralPass& Pass_;
            const TStringBuf Text_;
            TVector<TLiteralHits> Hits_;
            TVector<TShortCursor> ShortCursors_;
            hs_scratch_t* Scratch_ = nullptr;
            // Places kept in all groups, and how many may be: a text dense
            // with literals must not cost memory beyond a share of its size.
            size_t Kept_ = 0;
            const size_t Limit_;
            // Set when the literals are not looked for: every group is dense.
            bool Dense_ = false;
            bool Started_ = false;
            size_t From_ = 0;
            size_t To_ = 0;
            // Where the literal engine's scan of the block starts: an
            // alternative that ends at or before From_ was reported with
            // the block before.
            size_t ScanStart_ = 0;
            size_t Horizon_ = 0;
        };

        // The hits of every group, in the order of the groups: every block
        // of a TScan. Safe to call from several threads at once.
        TVector<TLiteralHits> Scan(TStringBuf text) const;

    private:
        size_t GroupCount_ = 0;
        size_t BlockSize_ = DefaultBlockSize;
        // The longest alternative that the literal engine looks for: each
        // block's scan starts that many bytes less one before the block, so
        // that it also sees the alternatives that end in the block.
        size_t LongestLiteral_ = 0;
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
