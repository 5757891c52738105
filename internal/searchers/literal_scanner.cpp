#include "internal/searchers/literal_scanner.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "internal/searchers/probe_blocks.h"

namespace NSearchers {
    namespace {
        constexpr size_t MaxProbeBytes = 3;

        // The distinct bytes at `offset` over all alternatives, both cases when asked.
        TString BytesAt(const TVector<TString>& alternatives, size_t offset, bool caseInsensitive) {
            TString bytes;
            auto add = [&bytes](char ch) {
                if (bytes.find(ch) == TString::npos) {
                    bytes.push_back(ch);
                }
            };
            for (const TString& alternative : alternatives) {
                const auto ch = static_cast<unsigned char>(alternative[offset]);
                add(static_cast<char>(ch));
                if (caseInsensitive) {
                    add(static_cast<char>(tolower(ch)));
                    add(static_cast<char>(toupper(ch)));
                }
            }
            return bytes;
        }

        struct TCheckContext {
            const TLiteralScanner* Scanner;
            TStringBuf Text;
            TScanBudget* Budget;
        };

        // Accepts a place where an alternative starts, or where the budget ran out.
        bool CheckCandidate(const void* context, size_t pos) {
            const auto* check = static_cast<const TCheckContext*>(context);
            return !check->Budget->Spend(pos) || check->Scanner->MatchesAt(check->Text, pos);
        }
    }  // namespace

    TLiteralScanner::TLiteralScanner(TVector<TString> alternatives, bool caseInsensitive)
        : Alternatives_(std::move(alternatives)), CaseInsensitive_(caseInsensitive) {
        MinLength_ = Alternatives_.front().size();
        for (const TString& alternative : Alternatives_) {
            MinLength_ = std::min(MinLength_, alternative.size());
        }
        First_ = TProbe{0, BytesAt(Alternatives_, 0, caseInsensitive)};
        // The later offset with the fewest possible bytes; the farther the better.
        for (size_t offset = 1; offset < MinLength_; ++offset) {
            TString bytes = BytesAt(Alternatives_, offset, caseInsensitive);
            if (bytes.size() <= MaxProbeBytes && (!Second_ || bytes.size() <= Second_->Bytes.size())) {
                Second_ = TProbe{offset, std::move(bytes)};
            }
        }
    }

    bool TLiteralScanner::MatchesAt(TStringBuf text, size_t pos) const {
        for (const TString& alternative : Alternatives_) {
            if (pos + alternative.size() <= text.size() &&
                (CaseInsensitive_ ? strncasecmp(text.data() + pos, alternative.data(), alternative.size()) == 0
                                  : std::memcmp(text.data() + pos, alternative.data(), alternative.size()) == 0)) {
                return true;
            }
        }
        return false;
    }

    size_t TLiteralScanner::Find(TStringBuf text, size_t from, TScanBudget& budget) const {
        const TCheckContext context{this, text, &budget};
        if (First_.Bytes.size() == 1 && !Second_) {
            // One byte to look for: the C library does that best.
            while (from < text.size()) {
                const void* hit = std::memchr(text.data() + from, First_.Bytes[0], text.size() - from);
                if (!hit) {
                    return TStringBuf::npos;
                }
                const size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
                if (CheckCandidate(&context, pos)) {
                    return pos;
                }
                from = pos + 1;
            }
            return TStringBuf::npos;
        }
        size_t pos = from;
        if (First_.Bytes.size() <= MaxProbeBytes) {
            TProbeBytes probes{};
            std::memcpy(probes.First, First_.Bytes.data(), First_.Bytes.size());
            probes.FirstCount = First_.Bytes.size();
            if (Second_) {
                std::memcpy(probes.Second, Second_->Bytes.data(), Second_->Bytes.size());
                probes.SecondCount = Second_->Bytes.size();
                probes.SecondOffset = Second_->Offset;
            }
            const size_t found = FindProbeBlocks(text.data(), text.size(), &pos, probes, &CheckCandidate, &context);
            if (found != static_cast<size_t>(-1)) {
                return found;
            }
        }
        for (; pos < text.size(); ++pos) {
            if (First_.Bytes.find(text[pos]) != TString::npos && CheckCandidate(&context, pos)) {
                return pos;
            }
        }
        return TStringBuf::npos;
    }
}  // namespace NSearchers
