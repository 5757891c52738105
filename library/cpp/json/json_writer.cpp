#include "library/cpp/json/json_writer.h"

namespace NJson {
    TJsonTextWriter::TJsonTextWriter(IOutputStream* target, bool validateUtf8)
        : Target_(target)
        , Writer_(nullptr)
        , ValidateUtf8_(validateUtf8) {}

    TJsonTextWriter::~TJsonTextWriter() {
        try {
            Flush();
        } catch (...) {
            // Destructors must not throw; Flush reports the error to whoever calls it.
        }
    }

    void TJsonTextWriter::ThrowInvalidUtf8() {
        throw kexception() << "JSON writer: invalid UTF-8";
    }

    void TJsonTextWriter::Flush() {
        if (Target_) {
            Writer_.FlushTo(Target_);
        }
    }
}  // namespace NJson
