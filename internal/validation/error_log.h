#pragma once

// The validator's error log: a failed remote call writes one "EROR" line to
// standard error instead of raising. The message takes a column of 39
// characters, then come key="value" fields, each value C-escaped so that a
// line stays one line.
//
//   NValidation::ErrorLog().LogErrorWithTypeAndErr("Failed to call validation service", "type", type,
//                                                  "err", "timed out");
//   // EROR[2024-05-01 12:00:00] Failed to call validation service       type="gitlab" err="timed out" \n

#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/stream/output.h"

namespace NValidation {
    // Writes log lines to one stream. Each line reaches the stream in a single
    // write and the log takes no lock, so lines of different threads do not
    // interleave as far as that write is atomic (standard error's is: the C
    // library locks the stream around it). The stream is never flushed.
    //
    // In every variant a field is left out when its key is null; a TString or
    // TStringBuf value leaves it out when empty, a C-string value only when
    // null (an empty one is written as key=""). Failed writes raise the
    // stream's error.
    class TErrorLog {
    public:
        // Writes to `out`, which must outlive the log.
        explicit TErrorLog(IOutputStream& out) noexcept : Out_(&out) {}

        TErrorLog(const TErrorLog&) = delete;
        TErrorLog& operator=(const TErrorLog&) = delete;

        void LogErrorMessage(const TString& message);
        void LogErrorWithType(const TString& message, const char* typeKey, TStringBuf type);
        void LogErrorWithErr(const TString& message, const char* errKey, const char* err);
        void LogErrorWithErrText(const TString& message, const char* errKey, const TString& err);
        void LogErrorWithTypeAndErr(const TString& message, const char* typeKey, TStringBuf type, const char* errKey,
                                    const char* err);
        void LogErrorWithTypeAndErrText(const TString& message, const char* typeKey, TStringBuf type,
                                        const char* errKey, const TString& err);

    private:
        struct TField;
        void WriteLine(const TString& message, const TField* fields, size_t count);

        IOutputStream* Out_;
    };

    // The process's log on standard error, set up by the first call (a
    // concurrent first caller waits for it); never torn down.
    TErrorLog& ErrorLog();

    // A line with the message alone.
    void LogFailure(const TString& message);
    // A line with the message and err="empty response".
    void LogEmptyResponse(const TString& message);
}  // namespace NValidation
