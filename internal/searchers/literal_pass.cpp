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

        void MakeDense(TLiteralHits& hits) {
            hits.Dense = true;
            TVector<ui32>().swap(hits.Starts);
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

    TLiteralPass::TScan::TScan(const TLiteralPass& pass, TStringBuf text)
        : Pass_(pass)
        , Text_(text)
        , Hits_(pass.GroupCount_)
        , ShortCursors_(pass.ShortScans_.size())
        , Limit_(text.size() / 8 + 1024)
        // Texts longer than places can count are only walked.
        , Dense_(text.size() > std::numeric_limits<ui32>::max()) {
        for (size_t group = 0; group < Hits_.size(); ++group) {
            Hits_[group].Followed = !pass.Thens_[group].empty();
        }
        if (Dense_) {
            MakeAllDense();
        } else if (pass.Database_) {
            thread_local TThreadScratch scratch;
            Scratch_ = scratch.For(pass.Database_, pass.Serial_);
        }
    }

    bool TLiteralPass::TScan::Next() {
        if (Started_ && To_ == Text_.size()) {
            return false;
        }
        From_ = Started_ ? To_ : 0;
        To_ = Text_.size() - From_ > Pass_.BlockSize_ ? From_ + Pass_.BlockSize_ : Text_.size();
        Started_ = true;
        if (Dense_) {
            Horizon_ = To_;
        } else {
            ScanBlock();
        }
        return true;
    }

    // Finders go on looking for the literal themselves.
    void TLiteralPass::TScan::MakeAllDense() {
        Dense_ = true;
        for (TLiteralHits& group : Hits_) {
            MakeDense(group);
        }
    }

    void TLiteralPass::TScan::ScanBlock() {
        for (size_t i = 0; i < Pass_.ShortScans_.size(); ++i) {
            ScanShort(Pass_.ShortScans_[i], ShortCursors_[i]);
        }
        size_t horizon = To_;
        if (Pass_.Database_) {
            // The scan starts early enough to see every alternative that
            // ends in the block.
            ScanStart_ = From_ - std::min(From_, Pass_.LongestLiteral_ - 1);
            const char* start = Text_.empty() ? "" : Text_.data() + ScanStart_;
            if (hs_scan(Pass_.Database_, start, static_cast<unsigned>(To_ - ScanStart_), 0, Scratch_, &OnLiteral,
                        this) != HS_SUCCESS) {
                MakeAllDense();
                Horizon_ = To_;
                return;
            }
            // An alternative that starts later may end in the next block.
            horizon = To_ - std::min(To_, Pass_.LongestLiteral_ - 1);
        }
        for (const TShortCursor& cursor : ShortCursors_) {
            if (!cursor.Done) {
                horizon = std::min(horizon, cursor.Pos);
            }
        }
        if (To_ == Text_.size()) {
            horizon = Text_.size();
        }
        for (TLiteralHits& group : Hits_) {
            Order(group.Starts);
        }
        Horizon_ = horizon;
    }

    // The places before the old horizon are in order and complete, and every
    // place added since starts at or after it, so the places from the old
    // horizon on are the last ones: putting those in order puts all in
    // order. Alternatives of different lengths report in the order of their
    // ends, and short alternatives come before the others of their block.
    void TLiteralPass::TScan::Order(TVector<ui32>& starts) {
        auto from = starts.end();
        while (from != starts.begin() && *(from - 1) >= Horizon_) {
            --from;
        }
        if (!std::is_sorted(from, starts.end())) {
            std::sort(from, starts.end());
        }
        const auto end = std::unique(from, starts.end());
        Kept_ -= static_cast<size_t>(starts.end() - end);
        starts.erase(end, starts.end());
    }

    // Records one start of a group, whose literal ends at `end`, unless the
    // group has turned dense or does not keep the place.
    void TLiteralPass::TScan::Keep(size_t group, size_t start, size_t end) {
        TLiteralHits& hits = Hits_[group];
        const auto keeps = Pass_.Keeps_[group];
        if (hits.Dense || (keeps && !keeps(Text_, start))) {
            return;
        }
        const TVector<TWitnessStep>& then = Pass_.Thens_[group];
        if (!then.empty() && !StepsMayStartAt(then, Text_, end)) {
            return;
        }
        if (Kept_ == Limit_) {
            Kept_ -= hits.Starts.size();
            MakeDense(hits);
            return;
        }
        hits.Starts.push_back(static_cast<ui32>(start));
        ++Kept_;
    }

    int TLiteralPass::TScan::OnLiteral(unsigned id, unsigned long long, unsigned long long to, unsigned,
                                       void* context) {
        auto& scan = *static_cast<TScan*>(context);
        const TLiteral& literal = scan.Pass_.Literals_[id];
        const size_t end = scan.ScanStart_ + static_cast<size_t>(to);
        // Those that end at or before the block's start came with the block before.
        if (end > scan.From_) {
            scan.Keep(literal.Group, end - literal.Length, end);
        }
        return 0;
    }

    // Keeps the place for every short literal that starts there; true once
    // every group of these literals has turned dense.
    bool TLiteralPass::TScan::OnShort(const void* context, size_t pos) {
        const auto& shorts = *static_cast<const TShortContext*>(context);
        TScan& scan = *shorts.Scan;
        const TStringBuf rest = scan.Text_.substr(pos);
        bool allDense = true;
        for (const TShortLiteral& literal : *shorts.Literals) {
            if (rest.StartsWith(literal.Text)) {
                scan.Keep(literal.Group, pos, pos + literal.Text.size());
            }
            allDense = allDense && scan.Hits_[literal.Group].Dense;
        }
        return allDense;
    }

    // The places of a few short literals that start before the block's end:
    // the vector loop over whole vector blocks, every position at the edges
    // of the text; no more once all their groups are dense. Positions that
    // the loop leaves before the block's end are looked at with the next block.
    void TLiteralPass::TScan::ScanShort(const TShortScan& shortScan, TShortCursor& cursor) {
        if (cursor.Done) {
            return;
        }
        const TShortContext context{this, &shortScan.Literals};
        // The loop reads three bytes behind a position that must follow a
        // byte that is not a letter or digit.
        const size_t head = shortScan.Probes.AfterNonAlnum ? std::min<size_t>(3, To_) : 0;
        for (; cursor.Pos < head; ++cursor.Pos) {
            if (OnShort(&context, cursor.Pos)) {
                cursor.Done = true;
                return;
            }
        }
        // The loop reads SecondOffset bytes past the position it looks at.
        const size_t readable = std::min(Text_.size(), To_ + shortScan.Probes.SecondOffset);
        if (FindProbeBlocks(Text_.data(), readable, &cursor.Pos, shortScan.Probes, &OnShort, &context) !=
            static_cast<size_t>(-1)) {
            cursor.Done = true;
            return;
        }
        if (To_ < Text_.size()) {
            return;
        }
        for (; cursor.Pos < Text_.size(); ++cursor.Pos) {
            if (OnShort(&context, cursor.Pos)) {
                cursor.Done = true;
                return;
            }
        }
    }

    TVector<TLiteralHits> TLiteralPass::Scan(TStringBuf text) const {
        TScan scan(*this, text);
        while (scan.Next()) {
        }
        return std::move(scan.Hits_);
    }
}  // namespace NSearchers
