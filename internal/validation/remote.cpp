/*
 * Builds and sends the validator's POST calls and reads their JSON answers. CallService turns url,
 * headers, body and content type into a full request. It waits at most CallTimeout, rejects a
 * failed, empty, oversized or unparsable answer with one log line written through the caller's
 * TCallLog, and returns the answer's "ok". FailureName names a failed answer by its kind instead
 * of the transport's text, and MaskHidden strips the log's hidden texts from set-up exception
 * texts. EscapeFormValue and IsServiceType share the byte alphabet of IsUnreserved. The
 * Read*Answer functions turn a root whose "ok" was true into each operation's result.
 */
#include "internal/validation/remote.h"

#include <new>

#include "internal/validation/error_log.h"
#include "library/cpp/http/misc/error_code.h"
#include "library/cpp/json/json_reader.h"
#include "library/cpp/kiv/http/full_request.h"
#include "library/cpp/kiv/kiv.h"
#include "util/generic/vector.h"
#include "util/string/cast.h"

namespace NValidation {
    // Each set is {Make, Call, Parse}: the request could not be built, the call failed or came too
    // late, the body was not JSON.
    const TCallTexts ValidateTexts = {"Failed to make validation service request", "Failed to call validation service",
                                      "Failed to parse validation service response"};
    const TCallTexts SslTexts = {"Failed to make SSL validation service request",
                                 "Failed to call SSL validation service",
                                 "Failed to parse SSL validation service response"};
    const TCallTexts KnownTexts = {"Failed to make known checking service request",
                                   "Failed to call known checking service",
                                   "Failed to parse known checking service response"};

    namespace {
        // MaskHidden uses this mark's size to tell a hidden text that lies wholly inside a mark
        // from one that leaks across a join.
        constexpr TStringBuf HiddenMark = "[hidden]";

        void LogPlain(const TCallLog& log, const char* message) {
            // Only the message and the type field; used for the Make and Parse failures.
            ErrorLog().LogErrorWithType(message, log.TypeKey, log.Type);
        }

        void LogCall(const TCallLog& log, const char* err) {
            // The err field is a fixed text chosen by CallService, such as "timed out".
            ErrorLog().LogErrorWithTypeAndErr(log.Texts.Call, log.TypeKey, log.Type, "err", err);
        }

        void LogCallName(const TCallLog& log, const TString& name) {
            // The err field here comes from FailureName or AnswerTooLargeText, never from the
            // answer's bytes.
            ErrorLog().LogErrorWithTypeAndErrText(log.Texts.Call, log.TypeKey, log.Type, "err", name);
        }

        // Set-up failures come before any answer, yet may quote the request:
        // the hidden texts are masked out first.
        void LogCallText(const TCallLog& log, TStringBuf err) {
            ErrorLog().LogErrorWithTypeAndErrText(log.Texts.Call, log.TypeKey, log.Type, "err",
                                                  MaskHidden(err, log.Hidden));
        }

        // Letters, digits and "-", ".", "_", "~" only; the test is on the unsigned byte, so every
        // byte of 0x80 and above fails.
        bool IsUnreserved(unsigned char ch) noexcept {
            return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                   ch == '.' || ch == '_' || ch == '~';
        }

        // The first position at or after `from` where a non-empty hidden text
        // starts, with its length; npos when there is none.
        size_t FindHidden(TStringBuf text, size_t from, std::span<const TStringBuf> hidden,
                          size_t& length) noexcept {
            // `length` is written only when a candidate is taken, and the caller resets it to 0,
            // so a tie compares against the length of the match already chosen.
            size_t first = TStringBuf::npos;
            for (TStringBuf item : hidden) {
                if (item.empty()) {
                    continue;
                }
                const size_t at = text.find(item, from);
                // The earliest start wins; at the same start the longer text wins, so "xabcy" with
                // {"ab", "abc"} masks "abc" and gives "x[hidden]y".
                if (at < first || (at == first && at != TStringBuf::npos && item.size() > length)) {
                    first = at;
                    length = item.size();
                }
            }
            return first;
        }
    }  // namespace

    TString EscapeFormValue(TStringBuf value) {
        static constexpr char Hex[] = "0123456789ABCDEF";
        TString out;
        // Each byte gives one or three output bytes, so the output is never shorter than the
        // input.
        out.reserve(value.size());
        for (char c : value) {
            const auto ch = static_cast<unsigned char>(c);
            if (IsUnreserved(ch)) {
                out += c;
            } else {
                // High nibble, then low nibble: a space (0x20) gives "%20", and "%" gives "%25",
                // so an existing escape is escaped again ("%41" becomes "%2541").
                const char escaped[3] = {'%', Hex[ch >> 4], Hex[ch & 15]};
                out.append(escaped, 3);
            }
        }
        return out;
    }

    bool IsServiceType(TStringBuf type) noexcept {
        // As path segments, "." and ".." would name the current or the parent directory, so they
        // are refused; "..." passes.
        if (type.empty() || type == "." || type == "..") {
            return false;
        }
        for (char c : type) {
            const auto ch = static_cast<unsigned char>(c);
            // The unreserved alphabet without "~", so a lone "~" is refused too.
            if (!IsUnreserved(ch) || ch == '~') {
                return false;
            }
        }
        return true;
    }

    TString FailureName(const NKiv::TResponseError& error) {
        // Checked in this order: cancellation, an HTTP status, the transport's own size-bound
        // text, a system error code, and otherwise the fixed fallback.
        if (error.Type == NKiv::TResponseError::Cancelled) {
            return "canceled";
        }
        if (error.Type == NKiv::TResponseError::ProtocolSpecific) {
            // Three digits at most: too short to carry a secret.
            if (error.Code < 100 || error.Code > 999) {
                return "bad HTTP status";
            }
            // A code from 100 to 999 has exactly three digits, so three bytes hold it; the
            // returned count is the length appended.
            char digits[3];
            TString name = "HTTP status ";
            name.append(digits, FormatUnsignedDecimal(static_cast<ui64>(error.Code), digits));
            return name;
        }
        // Only this one fixed text of the transport is passed on as it is.
        if (error.Text == NKiv::AnswerTooLargeText()) {
            return error.Text;
        }
        // The text comes from the code alone, never from error.Text; an empty text falls through
        // to "request failed".
        if (error.SystemCode != 0) {
            // A failed connect: the text is the C library's.
            TString text = ErrorCodeText(error.SystemCode);
            if (!text.empty()) {
                return text;
            }
        }
        return "request failed";
    }

    TString MaskHidden(TStringBuf text, std::span<const TStringBuf> hidden) {
        // First pass: copy the text, replacing each leftmost hidden match with the mark and noting
        // where each mark starts in `out`. Matches do not overlap, because pos jumps past each
        // one. Example: "x s3cr3t y s3cr3t" gives marks at 2 and 13.
        TString out;
        TVector<size_t> marks;
        size_t pos = 0;
        for (;;) {
            size_t length = 0;
            const size_t at = FindHidden(text, pos, hidden, length);
            if (at == TStringBuf::npos) {
                out += text.substr(pos);
                break;
            }
            out += text.substr(pos, at - pos);
            marks.push_back(out.size());
            out += HiddenMark;
            pos = at + length;
        }
        // A hidden text may be part of the mark itself; found anywhere else
        // (across a mark and its neighbours) nothing of the text is kept.
        const auto insideMark = [&marks](size_t at, size_t length) {
            for (size_t mark : marks) {
                if (mark <= at && at + length <= mark + HiddenMark.size()) {
                    return true;
                }
            }
            return false;
        };
        for (TStringBuf item : hidden) {
            // An empty hidden text starts at npos and is skipped; searching on from at + 1 also
            // finds overlapping occurrences.
            for (size_t at = item.empty() ? TStringBuf::npos : out.find(item); at != TStringBuf::npos;
                 at = out.find(item, at + 1)) {
                if (!insideMark(at, item.size())) {
                    return TString(HiddenMark);
                }
            }
        }
        return out;
    }

    bool CallService(const TString& url, TStringBuf headers, TStringBuf body, TStringBuf contentType,
                     const TCallLog& log, NJson::TJsonValue& answer) {
        // ConvertToFullRequest fills in the headers, body and content type; a failure here is the
        // Make line, and nothing has been sent.
        NKiv::TMessage message(url, TString());
        if (!NKiv::ConvertToFullRequest(message, headers, body, contentType)) {
            LogPlain(log, log.Texts.Make);
            return false;
        }
        // Set before the request starts, so the transport can stop reading a larger answer as it
        // arrives.
        message.MaxAnswerBytes = MaxAnswerBytes;

        NKiv::TResponseRef response;
        try {
            const NKiv::THandleRef handle = NKiv::Request(message);
            // The deadline is CallTimeout microseconds (3 s) from now; false means no answer by
            // then.
            if (!handle->Wait(response, NKiv::DeadlineAfter(CallTimeout))) {
                // Nobody will read a late answer: the request stops here.
                handle->Cancel();
                LogCall(log, "timed out");
                return false;
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            // Set-up failures (bad address, no such host, a stopped service)
            // are failed calls like any other.
            LogCallText(log, e.what());
            return false;
        }
        // A wait that succeeded without a response is still a failed call.
        if (!response) {
            LogCall(log, "empty response");
            return false;
        }
        if (response->Error) {
            LogCallName(log, FailureName(*response->Error));
            return false;
        }
        // Checked again here, so a body over the bound is never parsed, whichever transport
        // produced it.
        if (response->Data.size() > MaxAnswerBytes) {
            // A transport that does not keep the bound still gets no parse.
            LogCallName(log, NKiv::AnswerTooLargeText());
            return false;
        }

        // An empty body fails to parse and gives the Parse line.
        if (!NJson::ParseJson(response->Data.data(), response->Data.size(), &answer)) {
            LogPlain(log, log.Texts.Parse);
            return false;
        }
        // Without a line, an absent "ok" or a root that is not an object gives false; an "ok" of
        // another type throws out of here.
        return answer.Lookup("ok").GetBoolean();
    }

    THolder<TResult> ReadValidateAnswer(const NJson::TJsonValue& root) {
        // When "valid" is false nothing else is read, and the other fields keep their defaults.
        auto result = MakeHolder<TResult>();
        result->Valid = root.Lookup("valid").GetBoolean();
        if (!result->Valid) {
            return result;
        }
        // An absent key gives "unknown"; a key that is present but not a string (null, say) throws
        // "Not a string".
        const auto textOrUnknown = [&root](TStringBuf key) {
            const NJson::TJsonValue& value = root.Lookup(key);
            return value.GetType() == NJson::JSON_UNDEFINED ? TString("unknown") : value.GetString();
        };
        result->System = textOrUnknown("system");
        result->Type = textOrUnknown("type");
        const NJson::TJsonValue& users = root.Lookup("users");
        // Unlike the other keys, a "users" value that is not a string is ignored rather than
        // thrown.
        if (users.GetType() == NJson::JSON_STRING) {
            result->Users = users.GetString();
        }
        const NJson::TJsonValue& url = root.Lookup("validation_url");
        // A present "validation_url" must be a string, and "owners" must be an array of strings.
        if (url.GetType() != NJson::JSON_UNDEFINED) {
            result->ValidationUrl = url.GetString();
        }
        // Copied as it is; JSON_UNDEFINED when absent.
        result->AdditionalInfo = root.Lookup("additional_info");
        const NJson::TJsonValue& owners = root.Lookup("owners");
        if (owners.GetType() != NJson::JSON_UNDEFINED) {
            for (const NJson::TJsonValue& owner : owners.GetArray()) {
                result->Owners.push_back(owner.GetString());
            }
        }
        return result;
    }

    std::pair<bool, bool> ReadSslAnswer(NJson::TJsonValue& root) {
        // GetOrInsert adds an absent key to the root, which is why the root is not const; an
        // absent key reads as false, and a non-boolean throws.
        const bool valid = root.GetOrInsert("valid").GetBoolean();
        return {valid, root.GetOrInsert("revoked").GetBoolean()};
    }

    bool ReadKnownAnswer(NJson::TJsonValue& root) {
        return root.GetOrInsert("known").GetBoolean();
    }
}  // namespace NValidation
