#pragma once

// NJsonWriter::TWriter: the core of the JSON writer. It keeps the stack of
// open values, places commas and colons, escapes strings and refuses calls
// that would make malformed text. NJson::TJsonTextWriter
// (library/cpp/json/json_writer.h) is the interface callers use.
//
//   NJsonWriter::TWriter writer(nullptr);     // keeps its text itself
//   writer.Open(NJsonWriter::JE_OBJECT);
//   writer.WriteKey("ok");
//   writer.WriteRaw("true");
//   writer.PopState();                        // the pair
//   writer.EndState(NJsonWriter::JE_OBJECT);
//   writer.FlushTo(&out);                     // {"ok":true}

#include <array>
#include <cstring>

#include "library/cpp/json/writer/inline_stack.h"
#include "util/generic/exception.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/generic/vector.h"
#include "util/memory/byte_buffer.h"
#include "util/stream/output.h"
#include "util/system/types.h"

namespace NJsonWriter {
    // What the writer is inside of; one byte per open level on its stack.
    enum EJsonEntity : ui8 {
        JE_OUTER_SPACE = 1,  // outside any value; the bottom of the stack
        JE_LIST = 2,         // inside an array
        JE_OBJECT = 3,       // inside an object, a key is expected
        JE_PAIR = 4,         // a key is written, its value is expected
    };

    // Misuse of the writer: a call that would make malformed text.
    class TError: public kexception {};

    // The bytes at which the string scanner stops: 0x00-0x1F, '"', '&', '\'',
    // '/', '<', '>', '\\' and 0xE2 (the lead byte of U+2028 and U+2029). Only
    // some of them are escaped; the others are copied unchanged.
    extern const std::array<bool, 256> EscapedChars;

    class TWriter {
    public:
        // Writes to `out`, which must outlive the writer, after each call; with
        // null the writer keeps its text in a buffer of its own until FlushTo.
        explicit TWriter(IOutputStream* out);
        ~TWriter();

        TWriter(const TWriter&) = delete;
        TWriter& operator=(const TWriter&) = delete;

        // The state on top of the stack. Throws TError "JSON writer: stack
        // empty" when PopState has removed the outer space.
        EJsonEntity Top() const {
            if (Stack_.Empty()) [[unlikely]] {
                ThrowStackEmpty();
            }
            return Stack_.Back();
        }

        // Before any value: throws TError when a key is expected, otherwise
        // writes the comma the previous value needs.
        void BeginValue() {
            if (Top() == JE_OBJECT) [[unlikely]] {
                ThrowValueInObject();
            }
            if (NeedComma_) {
                Put(',');
                Spill();
            }
            NeedComma_ = true;
        }
        // Writes `"key":` and expects the pair's value; throws TError outside
        // an object.
        void WriteKey(TStringBuf key) {
            if (Top() != JE_OBJECT) [[unlikely]] {
                ThrowKeyOutsideObject();
            }
            if (NeedComma_) {
                Put(',');
            }
            Stack_.Push(JE_PAIR);
            NeedComma_ = false;
            AppendQuoted(key, true);
            Spill();
        }
        // Writes the text as a quoted, escaped JSON string (no state change).
        void WriteEscapedString(TStringBuf text) {
            AppendQuoted(text, false);
            Spill();
        }
        // BeginValue, then "[" for JE_LIST or "{" for JE_OBJECT, which it pushes.
        void Open(EJsonEntity container) {
            BeginValue();
            Put(container == JE_LIST ? '[' : '{');
            Stack_.Push(container);
            NeedComma_ = false;
            Spill();
        }
        // Writes bytes as they are (literals such as true).
        void WriteRaw(TStringBuf text) {
            if (!text.empty()) {
                std::memcpy(Room(text.size()), text.data(), text.size());
                Buf_.SetSize(Buf_.Size() + text.size());
            }
            Spill();
        }

        // Pops the top state; throws TError "JSON writer: unexpected value ...
        // on the stack" when it is not `expected`.
        void EndState(EJsonEntity expected) {
            const EJsonEntity top = Top();
            if (top != expected) [[unlikely]] {
                ThrowUnexpected(top);
            }
            PopState();
        }
        // Removes the top state, closing an array or an object. Removing the
        // outer space throws TError "JSON writer: stack empty" (it is gone then).
        void PopState() {
            const EJsonEntity top = Top();
            if (top == JE_OUTER_SPACE) [[unlikely]] {
                Stack_.Pop();
                ThrowStackEmpty();
            }
            if (top != JE_PAIR) {
                Put(top == JE_LIST ? ']' : '}');
            }
            Stack_.Pop();
            NeedComma_ = true;
            Spill();
        }

        // Hands the kept text to `out` and empties it; with a null `out` the
        // text stays. Throws TError when the writer writes to an external
        // stream; when `out` throws, the text stays too.
        void FlushTo(IOutputStream* out);

    private:
        // The first levels in place: a writer of a shallow text allocates
        // nothing for its states.
        using TStateStack = NJsonPrivate::TInlineStack<EJsonEntity, 32>;

        [[noreturn]] static void ThrowStackEmpty();
        [[noreturn]] static void ThrowValueInObject();
        [[noreturn]] static void ThrowKeyOutsideObject();
        [[noreturn]] static void ThrowUnexpected(EJsonEntity top);

        // Makes room for `len` more bytes at the end of the buffer.
        char* Room(size_t len) {
            if (Buf_.Capacity() - Buf_.Size() < len) [[unlikely]] {
                Grow(len);
            }
            return Buf_.Data() + Buf_.Size();
        }
        void Grow(size_t len);
        void Put(char ch) {
            *Room(1) = ch;
            Buf_.SetSize(Buf_.Size() + 1);
        }
        // Appends the text quoted and escaped, then ':' for a key.
        void AppendQuoted(TStringBuf text, bool colon);
        // Room for `len` more bytes past `out`, the end of a string being
        // escaped (not yet counted in the buffer's size); returns where `out`
        // now is.
        char* GrowWithin(char* out, size_t len);
        // With an external stream, hands the buffered text on after each call.
        void Spill() {
            if (Out_ && !Buf_.Empty()) [[unlikely]] {
                Out_->Write(Buf_.Data(), Buf_.Size());
                Buf_.Clear();
            }
        }

        IOutputStream* Out_;  // null: the text stays in the buffer until FlushTo
        TByteBuffer Buf_;
        TStateStack Stack_;
        bool NeedComma_ = false;
    };
}  // namespace NJsonWriter
