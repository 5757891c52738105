#include "library/cpp/json/writer/json.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace NJsonWriter {
    namespace {
        constexpr TStringBuf SourcePath = "library/cpp/json/writer/json";
        constexpr char HexDigits[] = "0123456789ABCDEF";

        constexpr std::array<bool, 256> MakeEscapedChars() {
            std::array<bool, 256> table{};
            for (int ch = 0; ch < 0x20; ++ch) {
                table[ch] = true;
            }
            for (unsigned char ch : {'"', '&', '\'', '/', '<', '>', '\\'}) {
                table[ch] = true;
            }
            table[0xE2] = true;
            return table;
        }

        const char* EntityName(EJsonEntity entity) noexcept {
            switch (entity) {
                case JE_OUTER_SPACE:
                    return "JE_OUTER_SPACE";
                case JE_LIST:
                    return "JE_LIST";
                case JE_OBJECT:
                    return "JE_OBJECT";
                case JE_PAIR:
                    return "JE_PAIR";
            }
            return "?";
        }

        TError ErrorAt(int line) {
            return TThrowLocation{SourcePath, line} + TError();
        }
    }  // namespace

    constinit const std::array<bool, 256> EscapedChars = MakeEscapedChars();

    TWriter::TWriter(IOutputStream* out) : Out_(out) {
        Stack_.reserve(16);
        Stack_.push_back(JE_OUTER_SPACE);
    }

    TWriter::~TWriter() = default;

    void TWriter::ThrowStackEmpty() {
        throw ErrorAt(62) << "JSON writer: stack empty";
    }

    void TWriter::ThrowValueInObject() {
        throw ErrorAt(124) << "JSON writer: value written, but expected a key:value pair";
    }

    void TWriter::Grow(size_t len) {
        // A first text of a few hundred bytes fits without growing again.
        if (len > SIZE_MAX - Buf_.Size()) {
            throw std::bad_alloc();
        }
        Buf_.Reserve(std::max<size_t>(Buf_.Size() + len, 256));
    }

    void TWriter::PopState() {
        const EJsonEntity top = Top();
        Stack_.pop_back();
        switch (top) {
            case JE_LIST:
                Put(']');
                break;
            case JE_OBJECT:
                Put('}');
                break;
            case JE_PAIR:
                break;
            case JE_OUTER_SPACE:
                ThrowStackEmpty();
        }
        NeedComma_ = true;
        Spill();
    }

    void TWriter::EndState(EJsonEntity expected) {
        const EJsonEntity top = Top();
        if (top != expected) {
            throw ErrorAt(80) << "JSON writer: unexpected value " << EntityName(top) << " on the stack";
        }
        PopState();
    }

    void TWriter::WriteKey(TStringBuf key) {
        if (Top() != JE_OBJECT) {
            throw ErrorAt(132) << "JSON writer: key written outside of an object";
        }
        if (NeedComma_) {
            Put(',');
        }
        Stack_.push_back(JE_PAIR);
        NeedComma_ = false;
        WriteEscapedString(key);
        Put(':');
        Spill();
    }

    void TWriter::Open(EJsonEntity container) {
        BeginValue();
        Put(container == JE_LIST ? '[' : '{');
        Stack_.push_back(container);
        NeedComma_ = false;
        Spill();
    }

    void TWriter::WriteRaw(TStringBuf text) {
        Buf_.Append(text.data(), text.size());
        Spill();
    }

    namespace {
        constexpr ui64 Ones = 0x0101010101010101ULL;
        constexpr ui64 HighBits = 0x8080808080808080ULL;

        // Whether the byte is below 0x20, '"', '\\' or 0xE2: one that may need
        // an escape.
        [[gnu::always_inline]] inline bool MayNeedEscape(unsigned char ch) noexcept {
            return ch < 0x20 || ch == '"' || ch == '\\' || ch == 0xE2;
        }

        // Whether any of the eight bytes may need an escape. False positives
        // are allowed.
        [[gnu::always_inline]] inline bool MayNeedEscape(ui64 word) noexcept {
            const auto zeroIn = [](ui64 x) { return (x - Ones) & ~x & HighBits; };
            const ui64 below = (word - Ones * 0x20) & ~word & HighBits;
            return (below | zeroIn(word ^ (Ones * '"')) | zeroIn(word ^ (Ones * '\\')) | zeroIn(word ^ (Ones * 0xE2))) != 0;
        }

        // Writes the escape of the byte at `p` to `out` when it needs one;
        // returns how many input bytes it took (0: none, copy the byte).
        size_t Escape(const unsigned char* p, const unsigned char* end, char*& out) noexcept {
            const unsigned char ch = *p;
            char replacement;
            switch (ch) {
                case '\b':
                    replacement = 'b';
                    break;
                case '\t':
                    replacement = 't';
                    break;
                case '\n':
                    replacement = 'n';
                    break;
                case '\f':
                    replacement = 'f';
                    break;
                case '\r':
                    replacement = 'r';
                    break;
                case '"':
                case '\\':
                    replacement = static_cast<char>(ch);
                    break;
                case 0xE2:
                    // U+2028 and U+2029 end a line in JavaScript source.
                    if (end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
                        std::memcpy(out, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
                        out += 6;
                        return 3;
                    }
                    return 0;
                default:
                    if (ch >= 0x20) {
                        return 0;  // '&', '\'', '/', '<', '>' stay as they are
                    }
                    std::memcpy(out, "\\u00", 4);
                    out[4] = HexDigits[ch >> 4];
                    out[5] = HexDigits[ch & 0xF];
                    out += 6;
                    return 1;
            }
            out[0] = '\\';
            out[1] = replacement;
            out += 2;
            return 1;
        }

        // Input bytes escaped per reservation of the buffer: an escape takes
        // at most six bytes for one.
        constexpr size_t EscapeChunk = 4096;
    }  // namespace

    void TWriter::WriteEscapedString(TStringBuf text) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
        const unsigned char* const end = p + text.size();
        // Most strings need no escape: they are copied in one go.
        const unsigned char* clean = p;
        while (end - clean >= 8) {
            ui64 word;
            std::memcpy(&word, clean, 8);
            if (MayNeedEscape(word)) {
                break;
            }
            clean += 8;
        }
        while (clean != end && !MayNeedEscape(*clean)) {
            ++clean;
        }
        char* out = Room(clean - p + 2);
        *out++ = '"';
        std::memcpy(out, p, clean - p);
        out += clean - p;
        if (clean == end) {
            *out++ = '"';
            Buf_.SetSize(out - Buf_.Data());
            Spill();
            return;
        }
        Buf_.SetSize(out - Buf_.Data());
        p = clean;
        while (p < end) {
            const unsigned char* const chunkEnd = end - p > ptrdiff_t(EscapeChunk) ? p + EscapeChunk : end;
            // Two more for a separator that starts at the chunk's last byte.
            char* out = Room(6 * (chunkEnd - p + 2));
            while (p < chunkEnd) {
                if (chunkEnd - p >= 8) {
                    ui64 word;
                    std::memcpy(&word, p, 8);
                    if (!MayNeedEscape(word)) {
                        std::memcpy(out, p, 8);
                        out += 8;
                        p += 8;
                        continue;
                    }
                }
                const size_t taken = EscapedChars[*p] ? Escape(p, end, out) : 0;
                if (taken) {
                    p += taken;
                } else {
                    *out++ = static_cast<char>(*p++);
                }
            }
            Buf_.SetSize(out - Buf_.Data());
        }
        Put('"');
        Spill();
    }

    void TWriter::FlushTo(IOutputStream* out) {
        if (Out_) {
            throw ErrorAt(486) << "JSON writer: FlushTo() called but writing to an external stream";
        }
        if (!out) {
            return;  // nowhere to put it: the text stays
        }
        if (!Buf_.Empty()) {
            out->Write(Buf_.Data(), Buf_.Size());
        }
        Buf_.Clear();
    }
}  // namespace NJsonWriter
