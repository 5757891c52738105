#include "internal/searchers/prefixed.h"

#include "internal/searchers/secret_types.h"

namespace NSearchers {
    namespace {
        TString MakeSeparator() {
            const TString quotes[] = {"\\\\*\"", "\\\\*%22", "\\\\*'"};
            const TString separators[] = {"\\s*:\\s*", "\\s*%3[Aa]\\s*", "(?:\\s|\\\\)*=(?:\\s|\\\\)*",
                                          "(?:\\s|\\\\)*=>(?:\\s|\\\\)*"};
            // Unquoted: one space, a colon and one space, or "=" with an
            // optional backslash.
            TVector<TString> alternatives = {" ", "\\s*: ", "\\\\?="};
            for (const TString& quote : quotes) {
                for (const TString& separator : separators) {
                    alternatives.push_back(quote + separator + quote);
                }
            }
            return "(?:" + JoinStringRange(alternatives.begin(), alternatives.end(), "|") + ")";
        }
    }  // namespace

    const TString& TPrefixed::Separator() {
        static const TString separator = MakeSeparator();
        return separator;
    }

    bool TPrefixed::Compile() {
        const TVector<TString> keys = Keys();
        const TVector<TString> values = ValuePatterns();
        ValueCount_ = values.size();
        for (const TString& key : keys) {
            const TString prefix = "(?i:" + key + ")" + Separator();
            KeyPrefixes_.push_back(prefix);
            // Every match starts with the key, in any case.
            const TMaybe<TTokenWitness> witness = FindTokenWitness(key, false);
            RequiredLiterals_.push_back(witness ? TMaybe<TLiteralGroup>(TLiteralGroup{witness->Alternatives, true})
                                                : Nothing());
            for (size_t i = 0; i < values.size(); ++i) {
                if (!AddCompiled(i, prefix + "(" + values[i] + ")")) {
                    return false;
                }
                Finders_.emplace_back(*Compiled().back().Regexp, witness, TMatchFinder::EBoundary::None, true);
            }
        }
        return true;
    }

    TVector<TString> TPrefixed::Patterns() const {
        return KeyPrefixes_;
    }

    bool TPrefixed::SearchPart(const TSearchState& state, TSearchProgress& progress, TVector<TSecretMatch>& out) const {
        if (progress.Cursors.empty()) {
            progress.Cursors.resize(Compiled().size());
            progress.Held.resize(Compiled().size());
        }
        for (size_t i = 0; i < Compiled().size(); ++i) {
            TMatchFinder::TCursor& cursor = progress.Cursors[i];
            // The hits are those of the key the store found.
            if (ValueCount_ > 0 && i / ValueCount_ == state.PatternId) {
                cursor.Hits = state.Hits;
                cursor.Horizon = state.Horizon;
            }
            re2::StringPiece capture;
            TVector<TSecretMatch> found;
            while (!progress.Held[i] && Finders_[i].Next(state.Text, cursor, capture)) {
                if (AppendIfChecked(Compiled()[i].PatternId, state.Text, TStringBuf(capture.data(), capture.size()),
                                    found)) {
                    progress.Held[i] = std::move(found.front());
                }
            }
        }
        // Each expression's one finding, in the order of the expressions.
        if (state.Horizon >= state.Text.size()) {
            for (TMaybe<TSecretMatch>& finding : progress.Held) {
                if (finding) {
                    out.push_back(std::move(*finding));
                }
            }
        }
        return true;
    }

    TS3Presign::TS3Presign(const TValidatorHolder* validator)
        : TPrefixed(validator, {"s3-presign", static_cast<ui32>(ESecretType::S3Presign), true}, {"x-amz-signature"},
                    {"[0-9a-z]{64}"}) {}

    bool TS3Presign::Check(size_t, TStringBuf candidate) const {
        return candidate.size() == 64;
    }

    std::pair<size_t, size_t> TS3Presign::MaskRange(size_t, TStringBuf capture) const {
        // The value pattern allows no "%", so the capture is the 64-byte value.
        return capture.size() >= 64 ? std::pair<size_t, size_t>{capture.size() - 64, 64}
                                    : std::pair<size_t, size_t>{0, capture.size()};
    }
}  // namespace NSearchers
