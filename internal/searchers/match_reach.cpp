/*
 * Computes, for an expression, an end past which no anchored match attempt from a given start can
 * read. A recursive-descent parser turns the pattern into a flat row of steps, each a byte set
 * with a saturating maximum count. Groups that repeat or hold alternatives collapse into single
 * steps, and anything outside the understood subset makes Analyse return nothing. Analyse copies
 * each step into a lookup table, and Limit walks the tables in order, advancing greedily over the
 * text. Widening a byte set or raising a count only moves the limit later, so every approximation
 * here goes that way.
 */
#include "internal/searchers/match_reach.h"

#include <algorithm>
#include <cctype>

#include "internal/searchers/pattern_syntax.h"

namespace NSearchers {
    namespace {
        using TStep = TMatchReach::TStep;
        using TSteps = TVector<TStep>;
        using TBytes = std::bitset<256>;
        constexpr size_t Unbounded = TMatchReach::Unbounded;
        // Counts beyond this are as good as unbounded.
        constexpr size_t LargeCount = size_t{1} << 32;

        // Saturating sum: if either side is Unbounded, or the total is 2^32 or more, the result is
        // Unbounded, so counts never wrap. For example, 3 and 4 give 7, while 2^31 and 2^31 give
        // Unbounded.
        size_t AddCounts(size_t a, size_t b) noexcept {
            if (a == Unbounded || b == Unbounded || a + b >= LargeCount) {
                return Unbounded;
            }
            return a + b;
        }

        // Saturating product for a repeated step. Zero is tested first so that "(a+){0}" drops the
        // step even though the atom is unbounded, and the division test keeps a*b below LargeCount
        // without overflowing.
        size_t MultiplyCounts(size_t a, size_t b) noexcept {
            if (a == 0 || b == 0) {
                return 0;
            }
            if (a == Unbounded || b == Unbounded || a >= LargeCount / b) {
                return Unbounded;
            }
            return a * b;
        }

        // One step that takes whatever the row of steps takes.
        TStep Collapse(const TSteps& steps) {
            // Starts from no bytes and a count of zero, so an empty row collapses to a step that
            // takes nothing. Counts add because the row's steps are taken one after another:
            // "ab{3}" collapses to {a,b} at most 4.
            TStep merged;
            for (const TStep& step : steps) {
                merged.Bytes |= step.Bytes;
                merged.MaxCount = AddCounts(merged.MaxCount, step.MaxCount);
            }
            return merged;
        }

        // The bytes of the set in both cases: ASCII letters, and the Latin-1
        // letters, whose cases differ in the same bit.
        void FoldCase(TBytes& bytes) {
            // Reads from a copy so that bytes set here are not folded again. Every byte from 0xC0
            // up is flipped, even one that is not a letter, but extra bytes only let Limit run
            // further.
            const TBytes original = bytes;
            for (int byte = 0; byte < 256; ++byte) {
                if (!original.test(static_cast<size_t>(byte))) {
                    continue;
                }
                const bool asciiLetter = (byte | 0x20) >= 'a' && (byte | 0x20) <= 'z';
                if (asciiLetter || byte >= 0xC0) {
                    bytes.set(static_cast<size_t>(byte ^ 0x20));
                }
            }
        }

        // Recursive descent with one shared position Pos_. Each Parse method consumes what it
        // understood and returns false for anything outside the understood subset, which makes
        // Analyse give no reach.
        class TParser {
        public:
            explicit TParser(TStringBuf pattern) : Pattern_(pattern) {}

            // The whole pattern must be consumed: a stray ")" ends the top-level alternation early
            // and leaves AtEnd false, so "ab)" fails.
            bool Parse(TSteps& steps) { return ParseAlternation(steps, false) && AtEnd(); }

        private:
            bool AtEnd() const noexcept { return Pos_ >= Pattern_.size(); }
            char Peek() const noexcept { return Pattern_[Pos_]; }

            // Branches up to the end or a closing parenthesis. One branch
            // keeps its row of steps; several become one step.
            bool ParseAlternation(TSteps& steps, bool foldCase) {
                TSteps first;
                if (!ParseSequence(first, foldCase)) {
                    return false;
                }
                if (AtEnd() || Peek() != '|') {
                    steps.insert(steps.end(), first.begin(), first.end());
                    return true;
                }
                // Only one branch is taken, so the merged step takes the union of all branch bytes
                // and the largest branch count. Thus "ab|cde" becomes {a,b,c,d,e} at most 3, and
                // branches that take nothing, as in "^|$", add no step.
                TStep merged = Collapse(first);
                while (!AtEnd() && Peek() == '|') {
                    ++Pos_;
                    TSteps branch;
                    if (!ParseSequence(branch, foldCase)) {
                        return false;
                    }
                    const TStep step = Collapse(branch);
                    merged.Bytes |= step.Bytes;
                    merged.MaxCount = std::max(merged.MaxCount, step.MaxCount);
                }
                if (merged.MaxCount > 0) {
                    steps.push_back(merged);
                }
                return true;
            }

            bool ParseSequence(TSteps& steps, bool foldCase) {
                while (!AtEnd() && Peek() != '|' && Peek() != ')') {
                    TSteps atom;
                    size_t maxRepeat = 1;
                    if (!ParseAtom(atom, foldCase) || !ParseRepeat(maxRepeat)) {
                        return false;
                    }
                    if (maxRepeat == 1) {
                        // Steps only bound what is taken, so an optional
                        // group keeps its row as well.
                        steps.insert(steps.end(), atom.begin(), atom.end());
                        continue;
                    }
                    // A repeat above one turns the atom's row into one step, with the row's total
                    // count times the repeat. In "ab{2,3}c" the b step has count 3, so over
                    // "abbbbc" Limit stops at 4.
                    TStep step = Collapse(atom);
                    step.MaxCount = MultiplyCounts(step.MaxCount, maxRepeat);
                    if (step.MaxCount > 0) {
                        steps.push_back(step);
                    }
                }
                return true;
            }

            bool ParseAtom(TSteps& steps, bool foldCase) {
                // The caller has checked that a byte remains; it is consumed before dispatch, so
                // ParseGroup, ParseClass and ParseEscape start just after it.
                const char ch = Pattern_[Pos_++];
                TStep step;
                step.MaxCount = 1;
                switch (ch) {
                    case '(':
                        return ParseGroup(steps, foldCase);
                    case '[':
                        if (!ParseClass(step.Bytes)) {
                            return false;
                        }
                        break;
                    case '\\': {
                        bool zeroWidth = false;
                        if (!ParseEscape(step.Bytes, zeroWidth, false)) {
                            return false;
                        }
                        if (zeroWidth) {
                            return true;
                        }
                        break;
                    }
                    case '.':
                        step.Bytes.set();
                        break;
                    case '^':
                    case '$':
                        return true;
                    case '*':
                    case '+':
                    // A quantifier with no atom before it gives no reach, as with the second "*"
                    // of "a**".
                    case '?':
                        return false;
                    default:
                        step.Bytes.set(static_cast<unsigned char>(ch));
                        break;
                }
                // Folding applies to classes, escapes and literal bytes alike; "." already takes
                // every byte.
                if (foldCase) {
                    FoldCase(step.Bytes);
                }
                steps.push_back(step);
                return true;
            }

            // After "(": "(?:", "(?i:", "(?P<name>" or a plain group.
            bool ParseGroup(TSteps& steps, bool foldCase) {
                if (!AtEnd() && Peek() == '?') {
                    ++Pos_;
                    if (!AtEnd() && Peek() == 'P') {
                        const size_t close = Pattern_.find('>', Pos_);
                        // Pos_ stands on "P"; only the "(?P<" form is accepted, and the name runs
                        // to the first ">".
                        if (close == TStringBuf::npos || Pos_ + 1 >= Pattern_.size() || Pattern_[Pos_ + 1] != '<') {
                            return false;
                        }
                        Pos_ = close + 1;
                    } else {
                        // Flags after "-" are turned off, so "(?-i:" clears folding. The m flag
                        // only changes anchors, which take nothing; s only changes ".", which
                        // takes every byte already; and U only changes greediness.
                        bool negated = false;
                        while (!AtEnd() && Peek() != ':') {
                            const char flag = Pattern_[Pos_++];
                            if (flag == '-') {
                                negated = true;
                            } else if (flag == 'i') {
                                foldCase = !negated;
                            } else if (flag != 'm' && flag != 's' && flag != 'U') {
                                return false;  // "(?i)" and the like change the rest: not analysed
                            }
                        }
                        if (AtEnd()) {
                            return false;
                        }
                        ++Pos_;
                    }
                }
                // foldCase is a copy, so folding set by "(?i:" ends with the group. A missing ")",
                // as in "(ab", fails.
                if (!ParseAlternation(steps, foldCase) || AtEnd() || Peek() != ')') {
                    return false;
                }
                ++Pos_;
                return true;
            }

            // After "[", up to and including "]".
            bool ParseClass(TBytes& bytes) {
                // Escapes inside the class go through ParseEscape with inClass set, so a
                // zero-width escape such as \b there fails the parse.
                return ParseClassBody(Pattern_, Pos_, bytes, [this](size_t&, TBytes& single) {
                    bool zeroWidth = false;
                    return ParseEscape(single, zeroWidth, true) && !zeroWidth;
                });
            }

            // After a backslash.
            bool ParseEscape(TBytes& bytes, bool& zeroWidth, bool inClass) {
                if (AtEnd()) {
                    return false;
                }
                const char ch = Pattern_[Pos_++];
                switch (ch) {
                    case 'd':
                    case 'D':
                    case 'w':
                    case 'W':
                    case 's':
                    case 'S':
                        bytes |= PerlClassBytes(ch);
                        return true;
                    case 'b':
                    case 'B':
                    case 'A':
                    case 'z':
                        // Zero-width assertions take no byte. Outside a class they succeed and
                        // ParseAtom adds no step; inside a class they are not analysed.
                        zeroWidth = !inClass;
                        return !inClass;
                    case 'n':
                        bytes.set('\n');
                        return true;
                    case 't':
                        bytes.set('\t');
                        return true;
                    case 'r':
                        bytes.set('\r');
                        return true;
                    case 'f':
                        bytes.set('\f');
                        return true;
                    case 'v':
                        bytes.set('\v');
                        return true;
                    case 'a':
                        bytes.set('\a');
                        return true;
                    case 'x':
                        return ParseHexByte(bytes);
                    default:
                        // Any escaped byte other than a letter or digit stands for itself, as with
                        // "\." or "\{".
                        if (std::isalnum(static_cast<unsigned char>(ch))) {
                            return false;  // octal, \p, \Q and the like are not analysed
                        }
                        bytes.set(static_cast<unsigned char>(ch));
                        return true;
                }
            }

            // After "\x": two hex digits, or up to two in braces.
            bool ParseHexByte(TBytes& bytes) {
                const bool braced = !AtEnd() && Peek() == '{';
                Pos_ += braced ? 1 : 0;
                unsigned value = 0;
                size_t digits = 0;
                // Without braces exactly two digits are read. With braces a third digit fails, so
                // value stays within one byte: "\x41" gives 0x41, while "\x{100}" fails.
                while (!AtEnd() && std::isxdigit(static_cast<unsigned char>(Peek())) && (braced || digits < 2)) {
                    const char digit = Pattern_[Pos_++];
                    value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(digit))
                                                                   ? digit - '0'
                                                                   : (digit | 0x20) - 'a' + 10);
                    if (++digits > 2) {
                        return false;
                    }
                }
                if (braced) {
                    if (AtEnd() || Peek() != '}') {
                        return false;
                    }
                    ++Pos_;
                }
                // Rejects "\x{}" and an unbraced escape with fewer than two digits, such as "\x4".
                if (digits == 0 || (!braced && digits != 2)) {
                    return false;
                }
                bytes.set(value);
                return true;
            }

            // A repeat after an atom; `maxRepeat` is Unbounded for no limit.
            // A "{" that does not start a counted repeat is a literal in RE2,
            // and so no repeat here.
            bool ParseRepeat(size_t& maxRepeat) {
                // "?" leaves this at 1, so an optional atom keeps its row; "*" and "+" are both
                // Unbounded because only the most a step can take matters.
                maxRepeat = 1;
                if (AtEnd()) {
                    return true;
                }
                switch (Peek()) {
                    case '*':
                    case '+':
                        maxRepeat = Unbounded;
                        break;
                    case '?':
                        break;
                    case '{':
                        return ParseCountedRepeat(maxRepeat);
                    default:
                        return true;
                }
                ++Pos_;
                SkipLazyMark();
                return true;
            }

            bool ParseCountedRepeat(size_t& maxRepeat) {
                // Pos_ stands on "{". With no later "}", or a lower count that does not parse,
                // Pos_ stays put and ParseSequence reads "{" as a literal next, so "a{b" gives the
                // steps a, {, b.
                const size_t close = Pattern_.find('}', Pos_);
                if (close == TStringBuf::npos) {
                    return true;
                }
                const TStringBuf body = Pattern_.substr(Pos_ + 1, close - Pos_ - 1);
                const size_t comma = body.find(',');
                size_t least = 0;
                if (!ParseRepeatCount(body.substr(0, comma), least)) {
                    return true;  // a literal "{"
                }
                // "{3}" gives 3, "{2,}" gives Unbounded and "{2,5}" gives 5; only the upper count
                // is kept.
                if (comma == TStringBuf::npos) {
                    maxRepeat = least;
                } else if (comma + 1 == body.size()) {
                    maxRepeat = Unbounded;
                } else if (!ParseRepeatCount(body.substr(comma + 1), maxRepeat)) {
                    // An unreadable upper count also undoes the repeat, so "{" is read as a
                    // literal.
                    maxRepeat = 1;
                    return true;
                }
                Pos_ = close + 1;
                SkipLazyMark();
                return true;
            }

            void SkipLazyMark() {
                if (!AtEnd() && Peek() == '?') {
                    ++Pos_;
                }
            }

            TStringBuf Pattern_;
            size_t Pos_ = 0;
        };
    }  // namespace

    TMaybe<TMatchReach> TMatchReach::Analyse(TStringBuf pattern) {
        TMatchReach reach;
        if (!TParser(pattern).Parse(reach.Steps_)) {
            return Nothing();
        }
        for (const TStep& step : reach.Steps_) {
            TStepTable& table = reach.Tables_.emplace_back();
            for (size_t byte = 0; byte < table.Takes.size(); ++byte) {
                table.Takes[byte] = step.Bytes.test(byte);
            }
            table.MaxCount = step.MaxCount;
        }
        return reach;
    }

    size_t TMatchReach::Limit(TStringBuf text, size_t start) const noexcept {
        // A thread that has gone through the steps before one stands at or
        // before `end`; within the step it can only move on over its bytes.
        size_t end = std::min(start, text.size());
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        for (const TStepTable& step : Tables_) {
            // Unbounded counts, and counts that reach past the text, stop at its end. Comparing
            // against text.size() - end keeps end + MaxCount from overflowing, and end < stop <=
            // text.size() keeps bytes[end] inside the text. For "[0-9a-f]{4}x" over "1234x-", end
            // goes to 4, then 5.
            const size_t stop =
                step.MaxCount == Unbounded || step.MaxCount >= text.size() - end ? text.size() : end + step.MaxCount;
            while (end < stop && step.Takes[bytes[end]]) {
                ++end;
            }
        }
        return end;
    }
}  // namespace NSearchers
