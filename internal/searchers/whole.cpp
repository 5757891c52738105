#include "internal/searchers/whole.h"

#include <array>

#include "util/string/subst.h"

namespace NSearchers {
    namespace {
        // Blank bytes: space, form feed, line feed, carriage return, tab,
        // vertical tab, the four separator controls, and backslash.
        constexpr TStringBuf BlankBytes("\x20\x0C\x0A\x0D\x09\x0B\x1C\x1D\x1E\x1F\x5C", 11);
        // Bytes that may stand before a token: punctuation, then the blanks
        // without backslash (it is among the punctuation).
        constexpr TStringBuf LeftBytes("!#$&()*%,.\\:;<=>?@[]^{|}~'`\"\x20\x0C\x0A\x0D\x09\x0B\x1C\x1D\x1E\x1F", 38);
        // Bytes that may stand after a token: the same without "=".
        constexpr TStringBuf RightBytes("!#$&()*%,.\\:;<>?@[]^{|}~'`\"\x20\x0C\x0A\x0D\x09\x0B\x1C\x1D\x1E\x1F", 37);

        // The set as character-class text: regex metacharacters escaped, the
        // control bytes left raw.
        TString Escaped(TStringBuf set) {
            constexpr TStringBuf special(".^$*+-?()[]{}\\|-/");
            TString out;
            for (char ch : set) {
                if (special.find(ch) != TStringBuf::npos) {
                    out.push_back('\\');
                }
                out.push_back(ch);
            }
            return out;
        }

        // "%21|%23|..." with upper-case hex digits.
        TString PercentAlternatives(TStringBuf set) {
            constexpr char hex[] = "0123456789ABCDEF";
            TString out;
            for (char ch : set) {
                if (!out.empty()) {
                    out.push_back('|');
                }
                const auto byte = static_cast<unsigned char>(ch);
                out.push_back('%');
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 15]);
            }
            return out;
        }

        TVector<TWhole::TBoundaryPair> MakeBoundaryPairs() {
            return {
                {"^", "(?:[" + Escaped(BlankBytes) + "]|$)"},
                {"[" + Escaped(LeftBytes) + "]", "(?:[" + Escaped(RightBytes) + "]|$)"},
                {"(?:" + PercentAlternatives(LeftBytes) + ")", "(?:" + PercentAlternatives(RightBytes) + "|$)"},
            };
        }

        std::array<bool, 256> ByteTable(TStringBuf set) {
            std::array<bool, 256> bytes{};
            for (char byte : set) {
                bytes[static_cast<unsigned char>(byte)] = true;
            }
            return bytes;
        }

        // The value of an upper-case hex digit, or -1.
        int UpperHexDigit(char ch) noexcept {
            if (ch >= '0' && ch <= '9') {
                return ch - '0';
            }
            return ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        }
    }  // namespace

    bool TWhole::IsLeftBoundaryByte(char ch) noexcept {
        static const std::array<bool, 256> table = ByteTable(LeftBytes);
        return table[static_cast<unsigned char>(ch)];
    }

    bool TWhole::IsRightBoundaryByte(char ch) noexcept {
        static const std::array<bool, 256> table = ByteTable(RightBytes);
        return table[static_cast<unsigned char>(ch)];
    }

    bool TWhole::IsPercentBoundary(TStringBuf text, bool after) noexcept {
        if (text.size() < 3 || text[0] != '%') {
            return false;
        }
        const int high = UpperHexDigit(text[1]);
        const int low = UpperHexDigit(text[2]);
        if (high < 0 || low < 0) {
            return false;
        }
        const char byte = static_cast<char>(high * 16 + low);
        return after ? IsRightBoundaryByte(byte) : IsLeftBoundaryByte(byte);
    }

    bool TWhole::TokenCanStartAt(TStringBuf text, size_t place) noexcept {
        return place == 0 || IsLeftBoundaryByte(text[place - 1]) || (place >= 3 && text[place - 3] == '%');
    }

    const TVector<TWhole::TBoundaryPair>& TWhole::BoundaryPairs() {
        static const TVector<TBoundaryPair> pairs = MakeBoundaryPairs();
        return pairs;
    }

    TString TWhole::RewriteSeparators(TString pattern) {
        ReplaceAll(pattern, "\\:", "(:|%3[Aa])");
        ReplaceAll(pattern, "\\|", "(\\||%7[Cc])");
        ReplaceAll(pattern, "\\.", "(\\.|%2[Ee])");
        return pattern;
    }

    bool TWhole::Compile() {
        const TVector<TString> tokens = TokenPatterns();
        const bool rewrite = MatchUrlEncodedSeparators();
        // The start-of-input form is anchored already; the other two look for
        // the token's literal first, when it has one.
        const TMatchFinder::EBoundary boundaries[] = {
            TMatchFinder::EBoundary::None, TMatchFinder::EBoundary::Punctuation, TMatchFinder::EBoundary::Percent};
        for (size_t k = 0; k < tokens.size(); ++k) {
            const TString token = rewrite ? RewriteSeparators(tokens[k]) : tokens[k];
            const TMaybe<TTokenWitness> witness = FindTokenWitness(tokens[k], rewrite);
            const TMaybe<TVector<std::bitset<256>>> shape = FixedTokenShape(tokens[k], rewrite);
            TMaybe<TLiteralGroup> literals;
            if (witness) {
                // Every form holds the token, so the witness is each one's
                // literal; one that opens the token stands where a token can.
                const bool opens = witness->MaxOffset == 0;
                literals = TLiteralGroup{witness->Alternatives, false, opens ? &TokenCanStartAt : nullptr, opens, witness->Then};
            }
            for (size_t pair = 0; pair < BoundaryPairs().size(); ++pair) {
                if (!AddCompiled(k, BoundaryPairs()[pair].Prefix + "(" + token + ")" + BoundaryPairs()[pair].Suffix)) {
                    return false;
                }
                RequiredLiterals_.push_back(literals);
                Finders_.emplace_back(*Compiled().back().Regexp, pair == 0 ? Nothing() : witness, boundaries[pair], false,
                                      shape);
            }
        }
        return true;
    }

    TVector<TString> TWhole::Patterns() const {
        TVector<TString> patterns;
        for (const TCompiledPattern& entry : Compiled()) {
            patterns.emplace_back(entry.Regexp->pattern());
        }
        return patterns;
    }

    bool TWhole::SearchPart(const TSearchState& state, TSearchProgress& progress, TVector<TSecretMatch>& out) const {
        if (state.PatternId >= Compiled().size()) {
            return false;
        }
        const size_t token = Compiled()[state.PatternId].PatternId;
        const TMatchFinder& finder = Finders_[state.PatternId];
        // Each match consumes the boundary byte after the token as well, and
        // "^" stands for the start of the remaining input.
        TMatchFinder::TCursor& cursor = progress.Cursor;
        cursor.Hits = state.Hits;
        cursor.Horizon = state.Horizon;
        re2::StringPiece capture;
        while (finder.Next(state.Text, cursor, capture)) {
            AppendIfChecked(token, state.Text, TStringBuf(capture.data(), capture.size()), out);
        }
        return true;
    }
}  // namespace NSearchers
