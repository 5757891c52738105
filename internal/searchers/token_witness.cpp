#include "internal/searchers/token_witness.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <limits>

#include "internal/searchers/pattern_syntax.h"

namespace NSearchers {
    namespace {
        constexpr size_t UnboundedRepeat = std::numeric_limits<size_t>::max();
        // Small classes are expanded into alternatives, up to this many in all.
        constexpr size_t MaxClassExpansion = 10;
        constexpr size_t MaxAlternatives = 32;
        // RE2 refuses longer counted repeats.
        constexpr size_t MaxShapeRepeat = 1000;
        // The steps after a witness are few, and a run longer than this is
        // not followed to its end, so that checking them at a place costs
        // about as much as reading a token.
        constexpr size_t MaxSteps = 8;
        constexpr size_t MaxStepRun = 64;
        // Steps tried at one place, in all.
        constexpr size_t StepBudget = 64;

        struct TAtom {
            enum EKind {
                Literal,    // Texts holds the one byte
                Separator,  // Texts holds the byte and its two percent-encoded forms
                Class,      // Members holds the bytes
                Unknown,    // a group, an alternation, an anchor: the analysis ends
            };

            EKind Kind = Unknown;
            TVector<TString> Texts;
            std::bitset<256> Members;
            size_t MinRepeat = 1;
            size_t MaxRepeat = 1;
        };

        class TPatternReader {
        public:
            TPatternReader(TStringBuf pattern, bool separatorAlternatives)
                : Pattern_(pattern), SeparatorAlternatives_(separatorAlternatives) {}

            bool AtEnd() const { return Pos_ >= Pattern_.size(); }

            TAtom Next() {
                TAtom atom = ReadAtom();
                if (atom.Kind != TAtom::Unknown && !ReadRepeat(atom)) {
                    atom.Kind = TAtom::Unknown;
                }
                return atom;
            }

        private:
            TAtom ReadAtom() {
                TAtom atom;
                const char ch = Pattern_[Pos_++];
                switch (ch) {
                    case '\\':
                        return ReadEscape();
                    case '[':
                        if (ReadClass(atom.Members)) {
                            atom.Kind = TAtom::Class;
                        }
                        return atom;
                    case '.':
                        atom.Kind = TAtom::Class;
                        atom.Members.set();
                        atom.Members.reset('\n');
                        return atom;
                    case '(':
                    case ')':
                    case '|':
                    case '^':
                    case '$':
                    case '*':
                    case '+':
                    case '?':
                    case '{':
                        return atom;
                    default:
                        atom.Kind = TAtom::Literal;
                        atom.Texts.emplace_back(1, ch);
                        return atom;
                }
            }

            TAtom ReadEscape() {
                TAtom atom;
                if (AtEnd()) {
                    return atom;
                }
                const char ch = Pattern_[Pos_++];
                if (std::isalnum(static_cast<unsigned char>(ch))) {
                    // \d, \w and \s are classes; other letter escapes are not analysed.
                    if (ch == 'd' || ch == 'w' || ch == 's') {
                        atom.Kind = TAtom::Class;
                        atom.Members |= PerlClassBytes(ch);
                    }
                    return atom;
                }
                if (SeparatorAlternatives_ && (ch == ':' || ch == '|' || ch == '.')) {
                    static constexpr char hex[] = "0123456789ABCDEF";
                    const auto byte = static_cast<unsigned char>(ch);
                    const char high = hex[byte >> 4];
                    const char low = hex[byte & 15];
                    atom.Kind = TAtom::Separator;
                    const char upper[] = {'%', high, low};
                    const char lower[] = {'%', high, static_cast<char>(std::tolower(low))};
                    atom.Texts = {TString(1, ch), TString(upper, 3), TString(lower, 3)};
                    return atom;
                }
                atom.Kind = TAtom::Literal;
                atom.Texts.emplace_back(1, ch);
                return atom;
            }

            // Reads a class after its "[", up to and including "]".
            bool ReadClass(std::bitset<256>& members) {
                return ParseClassBody(Pattern_, Pos_, members, [this](size_t& pos, std::bitset<256>& bytes) {
                    if (pos >= Pattern_.size()) {
                        return false;
                    }
                    const char ch = Pattern_[pos++];
                    if (std::isalnum(static_cast<unsigned char>(ch))) {
                        if (ch != 'd' && ch != 'w' && ch != 's') {
                            return false;
                        }
                        bytes |= PerlClassBytes(ch);
                    } else {
                        bytes.set(static_cast<unsigned char>(ch));
                    }
                    return true;
                });
            }

            // Reads a repeat after an atom, if any; false for one not analysed.
            bool ReadRepeat(TAtom& atom) {
                if (AtEnd()) {
                    return true;
                }
                switch (Pattern_[Pos_]) {
                    case '*':
                        atom.MinRepeat = 0;
                        atom.MaxRepeat = UnboundedRepeat;
                        break;
                    case '+':
                        atom.MaxRepeat = UnboundedRepeat;
                        break;
                    case '?':
                        atom.MinRepeat = 0;
                        break;
                    case '{':
                        return ReadCountedRepeat(atom);
                    default:
                        return true;
                }
                ++Pos_;
                return SkipLazyMark();
            }

            bool ReadCountedRepeat(TAtom& atom) {
                const size_t close = Pattern_.find('}', Pos_);
                if (close == TStringBuf::npos) {
                    return false;
                }
                const TStringBuf body = Pattern_.substr(Pos_ + 1, close - Pos_ - 1);
                const size_t comma = body.find(',');
                if (!ParseRepeatCount(body.substr(0, comma), atom.MinRepeat)) {
                    return false;
                }
                if (comma == TStringBuf::npos) {
                    atom.MaxRepeat = atom.MinRepeat;
                } else if (comma + 1 == body.size()) {
                    atom.MaxRepeat = UnboundedRepeat;
                } else if (!ParseRepeatCount(body.substr(comma + 1), atom.MaxRepeat)) {
                    return false;
                }
                Pos_ = close + 1;
                return SkipLazyMark();
            }

            bool SkipLazyMark() {
                if (!AtEnd() && Pattern_[Pos_] == '?') {
                    ++Pos_;
                }
                return true;
            }


            TStringBuf Pattern_;
            bool SeparatorAlternatives_;
            size_t Pos_ = 0;
        };

        bool HasTopLevelAlternation(TStringBuf pattern) {
            int depth = 0;
            bool inClass = false;
            for (size_t i = 0; i < pattern.size(); ++i) {
                const char ch = pattern[i];
                if (ch == '\\') {
                    ++i;
                } else if (inClass) {
                    inClass = ch != ']';
                } else if (ch == '[') {
                    inClass = true;
                    // A "]" right after "[" (or "[^") is a member, not the end.
                    if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
                        ++i;
                    }
                    if (i + 1 < pattern.size() && pattern[i + 1] == ']') {
                        ++i;
                    }
                } else if (ch == '(') {
                    ++depth;
                } else if (ch == ')') {
                    --depth;
                } else if (ch == '|' && depth == 0) {
                    return true;
                }
            }
            return false;
        }

        // The texts one occurrence of the atom can be, when few enough.
        TMaybe<TVector<TString>> Expansions(const TAtom& atom) {
            if (atom.MinRepeat != 1 || atom.MaxRepeat != 1) {
                return Nothing();
            }
            if (atom.Kind == TAtom::Literal || atom.Kind == TAtom::Separator) {
                return atom.Texts;
            }
            if (atom.Kind == TAtom::Class && atom.Members.count() <= MaxClassExpansion) {
                TVector<TString> texts;
                for (int byte = 0; byte < 256; ++byte) {
                    if (atom.Members.test(byte)) {
                        texts.emplace_back(1, static_cast<char>(byte));
                    }
                }
                return texts;
            }
            return Nothing();
        }

        // The shortest and longest text one occurrence of the atom takes.
        std::pair<size_t, size_t> Widths(const TAtom& atom) {
            size_t shortest = UnboundedRepeat;
            size_t longest = 0;
            if (atom.Kind == TAtom::Class) {
                return {1, 1};
            }
            for (const TString& text : atom.Texts) {
                shortest = std::min(shortest, text.size());
                longest = std::max(longest, text.size());
            }
            return {shortest, longest};
        }

        // The steps that `atom` and the atoms after it make, up to one that
        // is neither a run of one byte set nor one of a few texts.
        TVector<TWitnessStep> ReadSteps(TAtom atom, TPatternReader& reader) {
            TVector<TWitnessStep> steps;
            while (steps.size() < MaxSteps) {
                TWitnessStep step;
                step.Min = atom.MinRepeat;
                step.Max = atom.MaxRepeat;
                if (atom.Kind == TAtom::Class) {
                    step.Bytes = atom.Members;
                } else if (atom.Kind == TAtom::Literal) {
                    step.Bytes.set(static_cast<unsigned char>(atom.Texts.front()[0]));
                } else if (atom.Kind == TAtom::Separator && atom.MinRepeat == 1 && atom.MaxRepeat == 1) {
                    step.Texts = atom.Texts;
                } else {
                    break;
                }
                steps.push_back(step);
                if (reader.AtEnd()) {
                    break;
                }
                atom = reader.Next();
            }
            for (size_t i = 0; i + 1 < steps.size(); ++i) {
                const TWitnessStep& next = steps[i + 1];
                const std::bitset<256>& run = steps[i].Bytes;
                if (next.Texts.empty()) {
                    steps[i].NextDisjoint = next.Min > 0 && (run & next.Bytes).none();
                } else {
                    steps[i].NextDisjoint = std::none_of(next.Texts.begin(), next.Texts.end(), [&run](const TString& option) {
                        return run.test(static_cast<unsigned char>(option[0]));
                    });
                }
            }
            return steps;
        }

        bool StepsFrom(const TVector<TWitnessStep>& steps, size_t i, TStringBuf text, size_t pos, size_t& budget) {
            if (i == steps.size() || budget == 0) {
                return true;
            }
            --budget;
            const TWitnessStep& step = steps[i];
            if (!step.Texts.empty()) {
                for (const TString& option : step.Texts) {
                    if (text.substr(pos).StartsWith(option) && StepsFrom(steps, i + 1, text, pos + option.size(), budget)) {
                        return true;
                    }
                }
                return false;
            }
            const size_t limit = std::min({step.Max, MaxStepRun, text.size() - pos});
            size_t run = 0;
            while (run < limit && step.Bytes.test(static_cast<unsigned char>(text[pos + run]))) {
                ++run;
            }
            // A run followed no further than the bound: what comes after is not known.
            if (run == MaxStepRun && step.Max > MaxStepRun) {
                return true;
            }
            if (run < step.Min) {
                return false;
            }
            if (i + 1 == steps.size()) {
                return true;
            }
            // A shorter run would leave one of its bytes where the next step
            // must begin, unless the next step may begin with one.
            const size_t least = step.NextDisjoint ? run : step.Min;
            for (size_t length = run + 1; length-- > least;) {
                if (StepsFrom(steps, i + 1, text, pos + length, budget)) {
                    return true;
                }
            }
            return false;
        }
    }  // namespace

    bool StepsMayStartAt(const TVector<TWitnessStep>& steps, TStringBuf text, size_t pos) noexcept {
        size_t budget = StepBudget;
        return pos <= text.size() && StepsFrom(steps, 0, text, pos, budget);
    }

    TMaybe<TTokenWitness> FindTokenWitness(TStringBuf pattern, bool separatorAlternatives) {
        TPatternReader reader(pattern, separatorAlternatives);
        size_t lo = 0;
        size_t hi = 0;
        TMaybe<TTokenWitness> witness;
        while (!reader.AtEnd()) {
            const TAtom atom = reader.Next();
            if (atom.Kind == TAtom::Unknown) {
                break;
            }
            const TMaybe<TVector<TString>> texts = Expansions(atom);
            if (texts) {
                if (!witness) {
                    witness = TTokenWitness{{TString()}, lo, hi};
                }
                if (witness->Alternatives.size() * texts->size() > MaxAlternatives) {
                    break;
                }
                TVector<TString> longer;
                for (const TString& head : witness->Alternatives) {
                    for (const TString& tail : *texts) {
                        longer.push_back(head + tail);
                    }
                }
                witness->Alternatives = std::move(longer);
                continue;
            }
            if (witness) {
                // The literal run ends here, before a class that every match takes.
                if (atom.Kind == TAtom::Class && atom.MinRepeat > 0) {
                    witness->Follow = atom.Members;
                    witness->FollowCount = atom.MinRepeat;
                }
                witness->Then = ReadSteps(atom, reader);
                break;
            }
            // Before any literal: a bounded stretch only moves the range on.
            if (atom.MaxRepeat == UnboundedRepeat) {
                return Nothing();
            }
            const auto [shortest, longest] = Widths(atom);
            lo += atom.MinRepeat * shortest;
            hi += atom.MaxRepeat * longest;
        }
        // A top-level alternation would allow matches without the run.
        if (witness && HasTopLevelAlternation(pattern)) {
            return Nothing();
        }
        return witness;
    }

    TMaybe<TVector<std::bitset<256>>> FixedTokenShape(TStringBuf pattern, bool separatorAlternatives) {
        TPatternReader reader(pattern, separatorAlternatives);
        TVector<std::bitset<256>> shape;
        while (!reader.AtEnd()) {
            const TAtom atom = reader.Next();
            if (atom.MinRepeat != atom.MaxRepeat || atom.MaxRepeat > MaxShapeRepeat) {
                return Nothing();
            }
            std::bitset<256> bytes;
            if (atom.Kind == TAtom::Class) {
                bytes = atom.Members;
            } else if (atom.Kind == TAtom::Literal) {
                bytes.set(static_cast<unsigned char>(atom.Texts.front()[0]));
            } else {
                return Nothing();
            }
            shape.insert(shape.end(), atom.MinRepeat, bytes);
        }
        if (shape.empty()) {
            return Nothing();
        }
        return shape;
    }
}  // namespace NSearchers
