#include "internal/searchers/literal_pass.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>

#include "internal/searchers/probe_blocks.h"
#include "util/generic/exception.h"

namespace NSearchers {
    namespace {
        // The scratch space of the scans on this thread, grown to fit every
        // database it has served.
        class TThreadScratch {
        public:
            ~TThreadScratch() {
                if (Scratch_) {
                    hs_free_scratch(Scratch_);
                }
            }

            // Checking the scratch against a database costs as much as
            // scanning a short line, so it is done once per pass.
            hs_scratch_t* For(const hs_database_t* database, ui64 serial) {
                if (serial != Serial_) {
                    if (hs_alloc_scratch(database, &Scratch_) != HS_SUCCESS) {
                        throw std::bad_alloc();
                    }
                    Serial_ = serial;
                }
                return Scratch_;
            }

        private:
            hs_scratch_t* Scratch_ = nullptr;
            ui64 Serial_ = 0;
        };

        struct TScanContext {
            TStringBuf Text;
            const TVector<TLiteralPass::TLiteral>* Literals;
            const TVector<bool (*)(TStringBuf, size_t)>* Keeps;
            const TVector<TVector<TWitnessStep>>* Thens;
            TVector<TLiteralHits>* Hits;
            // Places kept in all groups, and how many may be: a text dense
            // with literals must not cost memory beyond a share of its size.
            size_t Kept = 0;
            size_t Limit = 0;
            // Where the literal engine's scan of this block starts in the
            // text, and where the block starts: an alternative that ends at
            // or before the block's start was reported with the block before.
            size_t ScanStart = 0;
            size_t BlockStart = 0;
        };

        void MakeDense(TLiteralHits& hits) {
            hits.Dense = true;
            TVector<ui32>().swap(hits.Starts);
        }

        // Records one start of a group, whose literal ends at `end`, unless
        // the group has turned dense or does not keep the place.
        void Keep(TScanContext& scan, size_t group, size_t start, size_t end) {
            TLiteralHits& hits = (*scan.Hits)[group];
            const auto keeps = (*scan.Keeps)[group];
            if (hits.Dense || (keeps && !keeps(scan.Text, start))) {
                return;
            }
            const TVector<TWitnessStep>& then = (*scan.Thens)[group];
            if (!then.empty() && !StepsMayStartAt(then, scan.Text, end)) {
                return;
            }
            if (scan.Kept == scan.Limit) {
                scan.Kept -= hits.Starts.size();
                MakeDense(hits);
                return;
            }
            hits.Starts.push_back(static_cast<ui32>(start));
            ++scan.Kept;
        }

        int OnLiteral(unsigned id, unsigned long long, unsigned long long to, unsigned, void* context) {
            auto& scan = *static_cast<TScanContext*>(context);
            const TLiteralPass::TLiteral& literal = (*scan.Literals)[id];
            const size_t end = scan.ScanStart + static_cast<size_t>(to);
            if (end > scan.BlockStart) {
                Keep(scan, literal.Group, end - literal.Length, end);
            }
            return 0;
        }

        struct TShortContext {
            TScanContext* Scan;
            const TVector<TLiteralPass::TShortLiteral>* Literals;
        };

        // Keeps the place for every short literal that starts there; true
        // once every group of these literals has turned dense.
        bool OnShort(const void* context, size_t pos) {
            const auto& shorts = *static_cast<const TShortContext*>(context);
            const TStringBuf rest = shorts.Scan->Text.substr(pos);
            bool allDense = true;
            for (const TLiteralPass::TShortLiteral& literal : *shorts.Literals) {
                if (rest.StartsWith(literal.Text)) {
                    Keep(*shorts.Scan, literal.Group, pos, pos + literal.Text.size());
                }
                allDense = allDense && (*shorts.Scan->Hits)[literal.Group].Dense;
            }
            return allDense;
        }

        // Where the vector loop of a few short literals stands in a text
        // that it looks at block by block.
        struct TShortCursor {
            // Every position before this one has been looked at.
            size_t Pos = 0;
            // Every group of these literals is dense: nothing more to look for.
            bool Done = false;
        };

        // The places of a few short literals that start before `to`: the
        // vector loop over whole vector blocks, every position at the edges
        // of the text; no more once all their groups are dense. Positions
        // that the loop leaves before `to` are looked at with the next block.
        void ScanShort(const TLiteralPass::TShortScan& shortScan, TScanContext& scan, size_t to, TShortCursor& cursor) {
            if (cursor.Done) {
                return;
            }
            const TShortContext context{&scan, &shortScan.Literals};
            const TStringBuf text = scan.Text;
            // The loop reads three bytes behind a position that must follow
            // a byte that is not a letter or digit.
            const size_t head = shortScan.Probes.AfterNonAlnum ? std::min<size_t>(3, to) : 0;
            for (; cursor.Pos < head; ++cursor.Pos) {
                if (OnShort(&context, cursor.Pos)) {
                    cursor.Done = true;
                    return;
                }
            }
            // The loop reads SecondOffset bytes past the position it looks at.
            const size_t readable = std::min(text.size(), to + shortScan.Probes.SecondOffset);
            if (FindProbeBlocks(text.data(), readable, &cursor.Pos, shortScan.Probes, &OnShort, &context) !=
                static_cast<size_t>(-1)) {
                cursor.Done = true;
                return;
            }
            if (to < text.size()) {
                return;
            }
            for (; cursor.Pos < text.size(); ++cursor.Pos) {
                if (OnShort(&context, cursor.Pos)) {
                    cursor.Done = true;
                    return;
                }
            }
        }

        // Adds `text` to a vector loop that has room for its bytes, or to a new one.
        void AddShort(TVector<TLiteralPass::TShortScan>& scans, size_t group, const TString& text, bool afterNonAlnum) {
            const auto fits = [](const char* bytes, size_t count, char byte) {
                return std::find(bytes, bytes + count, byte) != bytes + count || count < 3;
            };
            const auto add = [](char* bytes, size_t& count, char byte) {
                if (std::find(bytes, bytes + count, byte) == bytes + count) {
                    bytes[count++] = byte;
                }
            };
            for (TLiteralPass::TShortScan& scan : scans) {
                TProbeBytes& probes = scan.Probes;
                const bool sameShape = probes.AfterNonAlnum == afterNonAlnum && (probes.SecondCount > 0) == (text.size() == 2);
                if (sameShape && fits(probes.First, probes.FirstCount, text[0]) &&
                    (text.size() == 1 || fits(probes.Second, probes.SecondCount, text[1]))) {
                    add(probes.First, probes.FirstCount, text[0]);
                    if (text.size() == 2) {
                        add(probes.Second, probes.SecondCount, text[1]);
                    }
                    scan.Literals.push_back({group, text});
                    return;
                }
            }
            TLiteralPass::TShortScan scan;
            scan.Probes.AfterNonAlnum = afterNonAlnum;
            scan.Probes.First[scan.Probes.FirstCount++] = text[0];
            if (text.size() == 2) {
                scan.Probes.Second[scan.Probes.SecondCount++] = text[1];
                scan.Probes.SecondOffset = 1;
            }
            scan.Literals.push_back({group, text});
            scans.push_back(std::move(scan));
        }
    }  // namespace

    bool TLiteralPass::PlatformSupported() noexcept {
        return hs_valid_platform() == HS_SUCCESS;
    }

    TLiteralPass::TLiteralPass(const TVector<TLiteralGroup>& groups, size_t blockSize)
        : GroupCount_(groups.size()), BlockSize_(std::max(blockSize, MinBlockSize)) {
        static std::atomic<ui64> passes{0};
        Serial_ = ++passes;
        TVector<const char*> expressions;
        TVector<size_t> lengths;
        TVector<unsigned> flags;
        TVector<unsigned> ids;
        for (size_t group = 0; group < groups.size(); ++group) {
            Keeps_.push_back(groups[group].Keeps);
            Thens_.push_back(groups[group].Then);
            for (const TString& alternative : groups[group].Alternatives) {
                if (alternative.size() <= 2 && !alternative.empty() && !groups[group].CaseInsensitive) {
                    AddShort(ShortScans_, group, alternative, groups[group].AfterNonAlnum);
                    continue;
                }
                ids.push_back(static_cast<unsigned>(Literals_.size()));
                Literals_.push_back({group, alternative.size()});
                LongestLiteral_ = std::max(LongestLiteral_, alternative.size());
                expressions.push_back(alternative.data());
                lengths.push_back(alternative.size());
                flags.push_back(groups[group].CaseInsensitive ? HS_FLAG_CASELESS : 0);
            }
        }
        if (expressions.empty()) {
            return;
        }
        hs_compile_error_t* error = nullptr;
        if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                                 static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK, nullptr, &Database_,
                                 &error) != HS_SUCCESS) {
            const TString message = error && error->message ? error->message : "unknown error";
            hs_free_compile_error(error);
            throw kexception() << "literal pass compilation failed: " << message;
        }
    }

    TLiteralPass::~TLiteralPass() {
        hs_free_database(Database_);
    }

    struct TLiteralPass::TScan::TState {
        const TLiteralPass& Pass;
        TVector<TLiteralHits> Hits;
        TScanContext Context;
        TVector<TShortCursor> ShortCursors;
        // Each group's count of places before the block.
        TVector<size_t> Sizes;
        hs_scratch_t* Scratch = nullptr;
        // Set when the literals are not looked for: every group is dense.
        bool Dense = false;
        size_t From = 0;
        size_t To = 0;
        bool Started = false;
        size_t Horizon = 0;

        TState(const TLiteralPass& pass, TStringBuf text)
            : Pass(pass)
            , Hits(pass.GroupCount_)
            , Context{text, &pass.Literals_, &pass.Keeps_, &pass.Thens_, &Hits, 0, text.size() / 8 + 1024}
            , ShortCursors(pass.ShortScans_.size())
            , Sizes(pass.GroupCount_)
            // Texts longer than places can count are only walked.
            , Dense(text.size() > std::numeric_limits<ui32>::max()) {
            for (size_t group = 0; group < Hits.size(); ++group) {
                Hits[group].Followed = !pass.Thens_[group].empty();
            }
            if (Dense) {
                MakeAllDense();
            } else if (pass.Database_) {
                thread_local TThreadScratch scratch;
                Scratch = scratch.For(pass.Database_, pass.Serial_);
            }
        }

        // Finders go on looking for the literal themselves.
        void MakeAllDense() {
            Dense = true;
            for (TLiteralHits& group : Hits) {
                MakeDense(group);
            }
        }

        void ScanBlock() {
            const TStringBuf text = Context.Text;
            for (size_t group = 0; group < Hits.size(); ++group) {
                Sizes[group] = Hits[group].Starts.size();
            }
            for (size_t i = 0; i < Pass.ShortScans_.size(); ++i) {
                ScanShort(Pass.ShortScans_[i], Context, To, ShortCursors[i]);
            }
            size_t horizon = To;
            if (Pass.Database_) {
                // The scan starts early enough to see every alternative that
                // ends in the block; those that end before it were reported
                // with the block before.
                Context.BlockStart = From;
                Context.ScanStart = From - std::min(From, Pass.LongestLiteral_ - 1);
                const char* start = text.empty() ? "" : text.data() + Context.ScanStart;
                if (hs_scan(Pass.Database_, start, static_cast<unsigned>(To - Context.ScanStart), 0, Scratch,
                            &OnLiteral, &Context) != HS_SUCCESS) {
                    MakeAllDense();
                    Horizon = To;
                    return;
                }
                // An alternative that starts later may end in the next block.
                horizon = To - std::min(To, Pass.LongestLiteral_ - 1);
            }
            for (size_t i = 0; i < ShortCursors.size(); ++i) {
                if (!ShortCursors[i].Done) {
                    horizon = std::min(horizon, ShortCursors[i].Pos);
                }
            }
            if (To == text.size()) {
                horizon = text.size();
            }
            for (size_t group = 0; group < Hits.size(); ++group) {
                Order(Hits[group].Starts, Sizes[group]);
            }
            Horizon = horizon;
        }

        // The places before the old horizon are in order and complete, and
        // every place added since starts at or after it: putting those from
        // there on in order puts all in order. Alternatives of different
        // lengths report in the order of their ends, and short alternatives
        // come before the others of their block.
        void Order(TVector<ui32>& starts, size_t oldSize) {
            // Nothing added, or the group turned dense and kept nothing.
            if (starts.size() <= oldSize) {
                return;
            }
            const auto from = std::lower_bound(starts.begin(), starts.begin() + oldSize, static_cast<ui64>(Horizon),
                                               [](ui32 start, ui64 horizon) { return start < horizon; });
            if (!std::is_sorted(from, starts.end())) {
                std::sort(from, starts.end());
            }
            const auto end = std::unique(from, starts.end());
            Context.Kept -= static_cast<size_t>(starts.end() - end);
            starts.erase(end, starts.end());
        }
    };

    TLiteralPass::TScan::TScan(const TLiteralPass& pass, TStringBuf text)
        : State_(MakeHolder<TState>(pass, text)) {}

    TLiteralPass::TScan::~TScan() = default;

    bool TLiteralPass::TScan::Next() {
        TState& state = *State_;
        const size_t size = state.Context.Text.size();
        if (state.Started && state.To == size) {
            return false;
        }
        state.From = state.Started ? state.To : 0;
        state.To = size - state.From > state.Pass.BlockSize_ ? state.From + state.Pass.BlockSize_ : size;
        state.Started = true;
        if (state.Dense) {
            state.Horizon = state.To;
        } else {
            state.ScanBlock();
        }
        return true;
    }

    size_t TLiteralPass::TScan::From() const noexcept {
        return State_->From;
    }

    size_t TLiteralPass::TScan::To() const noexcept {
        return State_->To;
    }

    size_t TLiteralPass::TScan::Horizon() const noexcept {
        return State_->Horizon;
    }

    const TVector<TLiteralHits>& TLiteralPass::TScan::Hits() const noexcept {
        return State_->Hits;
    }

    TVector<TLiteralHits> TLiteralPass::Scan(TStringBuf text) const {
        TScan scan(*this, text);
        while (scan.Next()) {
        }
        return std::move(scan.State_->Hits);
    }
}  // namespace NSearchers
