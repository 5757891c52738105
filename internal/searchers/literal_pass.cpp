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
        };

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
                hits.Dense = true;
                TVector<ui32>().swap(hits.Starts);
                return;
            }
            hits.Starts.push_back(static_cast<ui32>(start));
            ++scan.Kept;
        }

        int OnLiteral(unsigned id, unsigned long long, unsigned long long to, unsigned, void* context) {
            auto& scan = *static_cast<TScanContext*>(context);
            const TLiteralPass::TLiteral& literal = (*scan.Literals)[id];
            Keep(scan, literal.Group, to - literal.Length, to);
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

        // The places of a few short literals: the vector loop over the
        // middle, every position at the edges; no more once all their
        // groups are dense.
        void ScanShort(const TLiteralPass::TShortScan& shortScan, TScanContext& scan) {
            const TShortContext context{&scan, &shortScan.Literals};
            const TStringBuf text = scan.Text;
            const size_t head = shortScan.Probes.AfterNonAlnum ? std::min<size_t>(3, text.size()) : 0;
            for (size_t pos = 0; pos < head; ++pos) {
                if (OnShort(&context, pos)) {
                    return;
                }
            }
            size_t pos = head;
            if (FindProbeBlocks(text.data(), text.size(), &pos, shortScan.Probes, &OnShort, &context) !=
                static_cast<size_t>(-1)) {
                return;
            }
            for (; pos < text.size(); ++pos) {
                if (OnShort(&context, pos)) {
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

        // Hits that send every finder to look for its literal itself.
        TVector<TLiteralHits> DenseHits(size_t groups) {
            return TVector<TLiteralHits>(groups, TLiteralHits{{}, true});
        }
    }  // namespace

    bool TLiteralPass::PlatformSupported() noexcept {
        return hs_valid_platform() == HS_SUCCESS;
    }

    TLiteralPass::TLiteralPass(const TVector<TLiteralGroup>& groups) : GroupCount_(groups.size()) {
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

    TVector<TLiteralHits> TLiteralPass::Scan(TStringBuf text) const {
        if (text.size() > std::numeric_limits<ui32>::max()) {
            return DenseHits(GroupCount_);
        }
        TVector<TLiteralHits> hits(GroupCount_);
        for (size_t group = 0; group < GroupCount_; ++group) {
            hits[group].Followed = !Thens_[group].empty();
        }
        TScanContext context{text, &Literals_, &Keeps_, &Thens_, &hits, 0, text.size() / 8 + 1024};
        for (const TShortScan& shortScan : ShortScans_) {
            ScanShort(shortScan, context);
        }
        if (!Database_) {
            return hits;
        }
        thread_local TThreadScratch scratch;
        if (hs_scan(Database_, text.empty() ? "" : text.data(), static_cast<unsigned>(text.size()), 0,
                    scratch.For(Database_, Serial_), &OnLiteral, &context) != HS_SUCCESS) {
            return DenseHits(GroupCount_);
        }
        for (TLiteralHits& group : hits) {
            // Alternatives of different lengths report in the order of their ends.
            if (!std::is_sorted(group.Starts.begin(), group.Starts.end())) {
                std::sort(group.Starts.begin(), group.Starts.end());
            }
            group.Starts.erase(std::unique(group.Starts.begin(), group.Starts.end()), group.Starts.end());
        }
        return hits;
    }
}  // namespace NSearchers
