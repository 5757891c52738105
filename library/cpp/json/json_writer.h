#pragma once

// NJson::TJsonTextWriter: writes compact JSON (no blanks, no line breaks)
// and hands it to a target stream. Calls that would make malformed text throw
// NJsonWriter::TError; with validation on, strings that are not well-formed
// UTF-8 throw before anything of them is written.
//
//   TString body;
//   TStringOutput out(body);
//   NJson::TJsonTextWriter json(&out, true);
//   json.BeginObject();
//   json.WriteString("serial");      // inside an object a string is a key
//   json.WriteString(serial);
//   json.EndObject();
//   json.Flush();                    // body is {"serial":"..."}

#include "library/cpp/json/utf8.h"
#include "library/cpp/json/writer/json.h"
#include "util/generic/strbuf.h"
#include "util/stream/output.h"

namespace NJson {
    class TJsonTextWriter {
    public:
        // Writes to `target` (which must outlive the writer) on Flush and on
        // destruction; a null target keeps the text unwritten. With
        // `validateUtf8` every string is checked before it is written.
        TJsonTextWriter(IOutputStream* target, bool validateUtf8);
        // Flushes to the target. A failing target cannot be reported here:
        // call Flush first to see its error.
        ~TJsonTextWriter();

        TJsonTextWriter(const TJsonTextWriter&) = delete;
        TJsonTextWriter& operator=(const TJsonTextWriter&) = delete;

        void BeginObject() { Writer_.Open(NJsonWriter::JE_OBJECT); }
        // Throws NJsonWriter::TError unless an object is the innermost open value.
        void EndObject() {
            Writer_.EndState(NJsonWriter::JE_OBJECT);
            EndValue();
        }
        void BeginArray() { Writer_.Open(NJsonWriter::JE_LIST); }
        // Throws NJsonWriter::TError unless an array is the innermost open value.
        void EndArray() {
            Writer_.EndState(NJsonWriter::JE_LIST);
            EndValue();
        }
        // A key when an object expects one, otherwise a string value. Throws
        // kexception "JSON writer: invalid UTF-8" when validating and the text
        // is not UTF-8.
        void WriteString(TStringBuf text) {
            if (ValidateUtf8_ && !IsUtf8(text, EUtf8Surrogates::Allow)) {
                ThrowInvalidUtf8();
            }
            if (Writer_.Top() == NJsonWriter::JE_OBJECT) {
                Writer_.WriteKey(text);
                return;
            }
            Writer_.BeginValue();
            Writer_.WriteEscapedString(text);
            EndValue();
        }
        void WriteBool(bool value) {
            Writer_.BeginValue();
            Writer_.WriteRaw(value ? TStringBuf("true") : TStringBuf("false"));
            EndValue();
        }

        // Hands the text written so far to the target.
        void Flush();

    private:
        // After a value: a pair whose value it was is complete.
        void EndValue() {
            if (Writer_.Top() == NJsonWriter::JE_PAIR) {
                Writer_.PopState();
            }
        }
        [[noreturn]] static void ThrowInvalidUtf8();

        IOutputStream* Target_;
        NJsonWriter::TWriter Writer_;
        bool ValidateUtf8_;
    };
}  // namespace NJson
