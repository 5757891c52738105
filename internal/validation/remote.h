#pragma once

// The validator's remote calls: one POST to the validation service, a wait of
// at most three seconds, and the JSON answer. Every failure of the call is one
// EROR line and no answer; nothing the service sends, or fails to send, ends
// the process, and neither the secret nor the token reaches a log line: a
// failed answer is logged by the name of its failure, never by the
// transport's text, which may quote what the service sent.
//
//   TCallLog log{ValidateTexts, "type", type, {secret, escaped}};
//   NJson::TJsonValue answer;
//   if (CallService(url, headers, form, "application/x-www-form-urlencoded", log, answer)) { ... "ok" was true ... }

#include <array>
#include <span>
#include <utility>

#include "internal/validation/result.h"
#include "library/cpp/json/writer/json_value.h"
#include "library/cpp/kiv/message.h"
#include "util/generic/ptr.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"

namespace NValidation {
    // The three log messages of one operation.
    struct TCallTexts {
        const char* Make;
        const char* Call;
        const char* Parse;
    };

    extern const TCallTexts ValidateTexts;
    extern const TCallTexts SslTexts;
    extern const TCallTexts KnownTexts;

    // How one call writes its log lines.
    struct TCallLog {
        const TCallTexts& Texts;
        // The "type" field: its key (null: no field) and value.
        const char* TypeKey;
        TStringBuf Type;
        // Texts that never reach a line: they are masked out of error texts.
        std::array<TStringBuf, 3> Hidden;
    };

    // How long a call waits for its answer, in microseconds.
    inline constexpr ui64 CallTimeout = 3000000;

    // The largest answer body a call reads, in bytes (after content decoding
    // too). The service's answers are a few hundred bytes; a larger one is a
    // failed call, cut off as it arrives, so that neither reading nor parsing
    // it holds the caller past its wait.
    inline constexpr ui64 MaxAnswerBytes = 64 << 10;

    // The answer's "ok" is true: `answer` holds the parsed body. False after
    // a logged failure (the request could not be made or sent, no answer in
    // time, an error answer, a body over MaxAnswerBytes, a body that is not
    // JSON) and, without a line,
    // for "ok" absent or false. Throws NJson::TJsonException "Not a boolean"
    // for an "ok" of another type. A request still running at the deadline is
    // cancelled.
    bool CallService(const TString& url, TStringBuf headers, TStringBuf body, TStringBuf contentType,
                     const TCallLog& log, NJson::TJsonValue& answer);

    // The form value of a secret: every byte but A-Z, a-z, 0-9, "-", ".",
    // "_" and "~" as "%" and two upper-case hex digits, NUL included.
    TString EscapeFormValue(TStringBuf value);

    // Whether a searcher type may name a URL path segment: one or more of
    // A-Z, a-z, 0-9, "_", ".", "-", and not "." or "..".
    bool IsServiceType(TStringBuf type) noexcept;

    // What the log says of a failed answer: "canceled", "HTTP status " + the
    // code, "answer too large", the system's text of a failed connect, or
    // "request failed"; never a byte the service sent.
    TString FailureName(const NKiv::TResponseError& error);

    // `text` with every occurrence of each non-empty hidden text replaced by
    // "[hidden]"; when a hidden text would still be found outside a mark
    // (across two marks, say), "[hidden]" alone.
    TString MaskHidden(TStringBuf text, std::span<const TStringBuf> hidden);

    // The answers of the three operations, read from a root whose "ok" is
    // true. Throw NJson::TJsonException for keys of the wrong type.
    THolder<TResult> ReadValidateAnswer(const NJson::TJsonValue& root);
    std::pair<bool, bool> ReadSslAnswer(NJson::TJsonValue& root);
    bool ReadKnownAnswer(NJson::TJsonValue& root);
}  // namespace NValidation
