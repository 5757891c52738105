/*
 * Builds and writes the validator's error lines. Each public variant packs its optional key and
 * value pairs into a small TField array and passes it to WriteLine. WriteLine builds the whole
 * line in memory: the prefix with local time, the message padded to MessageWidth, one separating
 * blank, then every field that has a key, with its value C-escaped. ErrorLog() holds one
 * process-wide log on standard error, which LogFailure and LogEmptyResponse write through.
 */
#include "internal/validation/error_log.h"

#include <chrono>

#include "util/datetime/localtime.h"
#include "util/stream/std.h"
#include "util/stream/str.h"
#include "util/string/escape.h"

namespace NValidation {
    namespace {
        constexpr size_t MessageWidth = 39;

        // Wall-clock microseconds since the epoch, the unit FormatLocalTime is given here.
        ui64 NowMicroseconds() {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        }
    }  // namespace

    struct TErrorLog::TField {
        static TField Text(const char* key, TStringBuf value) noexcept {
            // A null key here means WriteLine skips the field, so a null key and an empty value
            // both drop it.
            return {key && !value.empty() ? key : nullptr, value};
        }
        static TField CString(const char* key, const char* value) noexcept {
            // A null value nulls the key, so the field is skipped and no TStringBuf is ever built
            // from a null pointer.
            return {value ? key : nullptr, value ? TStringBuf(value) : TStringBuf()};
        }

        const char* Key;  // null: not written
        TStringBuf Value;
    };

    void TErrorLog::WriteLine(const TString& message, const TField* fields, size_t count) {
        TStringStream line;
        line << "EROR[" << FormatLocalTime(NowMicroseconds()) << "] " << message;
        // Fills up to 39 columns; a message of 39 or more bytes gets no filler. For example, "msg"
        // gets 36 blanks, and the fixed blank below follows in every case.
        for (size_t width = message.size(); width < MessageWidth; ++width) {
            line << ' ';
        }
        line << ' ';
        for (const TField* field = fields; field != fields + count; ++field) {
            if (!field->Key) {
                continue;
            }
            line << field->Key << "=\"";
            // Escapes directly into the line's buffer, so a quote or line feed in a value cannot
            // end the quoted value or the line.
            AppendCEscaped(field->Value.data(), field->Value.size(), line.Str());
            line << "\" ";
        }
        line << '\n';
        // One write per line keeps lines of different threads apart.
        Out_->Write(line.Str().data(), line.Str().size());
    }

    void TErrorLog::LogErrorMessage(const TString& message) {
        WriteLine(message, nullptr, 0);
    }

    void TErrorLog::LogErrorWithType(const TString& message, const char* typeKey, TStringBuf type) {
        const TField fields[] = {TField::Text(typeKey, type)};
        WriteLine(message, fields, 1);
    }

    void TErrorLog::LogErrorWithErr(const TString& message, const char* errKey, const char* err) {
        const TField fields[] = {TField::CString(errKey, err)};
        WriteLine(message, fields, 1);
    }

    void TErrorLog::LogErrorWithErrText(const TString& message, const char* errKey, const TString& err) {
        const TField fields[] = {TField::Text(errKey, err)};
        WriteLine(message, fields, 1);
    }

    void TErrorLog::LogErrorWithTypeAndErr(const TString& message, const char* typeKey, TStringBuf type,
                                           const char* errKey, const char* err) {
        const TField fields[] = {TField::Text(typeKey, type), TField::CString(errKey, err)};
        WriteLine(message, fields, 2);
    }

    void TErrorLog::LogErrorWithTypeAndErrText(const TString& message, const char* typeKey, TStringBuf type,
                                               const char* errKey, const TString& err) {
        const TField fields[] = {TField::Text(typeKey, type), TField::Text(errKey, err)};
        WriteLine(message, fields, 2);
    }

    TErrorLog& ErrorLog() {
        static TErrorLog log(*StdErrStream());
        return log;
    }

    void LogFailure(const TString& message) {
        ErrorLog().LogErrorMessage(message);
    }

    void LogEmptyResponse(const TString& message) {
        ErrorLog().LogErrorWithErr(message, "err", "empty response");
    }
}  // namespace NValidation
