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
            TVector<TLiteralHits>* Hits;
            // Places kept in all groups, and how many may be: a text dense
            // with literals must not cost memory beyond a share of its size.
            size_t Kept = 0;
            size_t Limit = 0;
        };

        // Records one start of a group, unless the group has turned dense or
        // does not keep the place.
        void Keep(TScanContext& scan, size_t group, size_t start) {
            TLiteralHits& hits = (*scan.Hits)[group];
            const auto keeps = (*scan.Keeps)[group];
            if (hits.Dense || (keeps && !keeps(scan.Text, start))) {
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
            Keep(scan, literal.Group, to - literal.Length);
            return 0;
        }

        struct TByteContext {
            TScanContext* Scan;
            size_t Group;
        };

        // Keeps every place of the byte; stops the loop once the group is dense.
        bool OnByte(const void* context, size_t pos) {
            const auto& byte = *static_cast<const TByteContext*>(context);
            Keep(*byte.Scan, byte.Group, pos);
            return (*byte.Scan->Hits)[byte.Group].Dense;
        }

        // The places of one byte, found by the vector loop: far cheaper per
        // place than the literal pass's reports or a memchr call each.
        void ScanByte(char byte, TScanContext& scan, size_t group) {
            TProbeBytes probes{};
            probes.First[0] = byte;
            probes.FirstCount = 1;
            const TByteContext context{&scan, group};
            const TStringBuf text = scan.Text;
            size_t pos = 0;
            if (FindProbeBlocks(text.data(), text.size(), &pos, probes, &OnByte, &context) != static_cast<size_t>(-1)) {
                return;
            }
            for (; pos < text.size() && !(*scan.Hits)[group].Dense; ++pos) {
                if (text[pos] == byte) {
                    Keep(scan, group, pos);
                }
            }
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
            const TVector<TString>& alternatives = groups[group].Alternatives;
            if (alternatives.size() == 1 && alternatives[0].size() == 1 && !groups[group].CaseInsensitive) {
                SingleBytes_.emplace_back(group, alternatives[0][0]);
                continue;
            }
            for (const TString& alternative : alternatives) {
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
        TScanContext context{text, &Literals_, &Keeps_, &hits, 0, text.size() / 8 + 1024};
        for (const auto& [group, byte] : SingleBytes_) {
            ScanByte(byte, context, group);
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
