/*
 * Implements the client of the remote validation service. Validate goes through the
 * TValidatorCache built at construction, whose MakeValue performs the validate call on a miss, so
 * answers and their absence are kept per (type, secret) pair. ValidateSsl and CheckKnown write a
 * JSON body and call CallService directly, without caching. The base URL is fixed at build time
 * from the host macro and from the scheme the plain-HTTP switch picks.
 */
#include "internal/validation/validator.h"

#include "internal/validation/remote.h"
#include "internal/validation/validator_cache.h"
#include "library/cpp/json/json_writer.h"
#include "util/generic/exception.h"
#include "util/stream/str.h"

#ifndef VESKLER_VALIDATION_HOST
#error "VESKLER_VALIDATION_HOST must name the validation service's host"
#endif

// The service is reached over TLS; plain HTTP only in builds for a local stand-in.
#ifdef VESKLER_VALIDATION_PLAIN_HTTP
#define VESKLER_VALIDATION_SCHEME "http://"
#else
#define VESKLER_VALIDATION_SCHEME "https://"
#endif

namespace NValidation {
    TValidator::TValidator(bool skipKnown, TString baseUrl, TString hostValue, TString internalToken)
        : TValidator(skipKnown, baseUrl, std::move(hostValue), baseUrl + "validate/", std::move(internalToken)) {}

    // Cache_ is the last member, so every setting it reads through the owner pointer is already
    // set when it is built.
    TValidator::TValidator(bool skipKnown, TString baseUrl, TString hostValue, TString validateUrl,
                           TString internalToken)
        : SkipKnown_(skipKnown)
        , BaseUrl_(std::move(baseUrl))
        , HostValue_(std::move(hostValue))
        , ValidateUrl_(std::move(validateUrl))
        , InternalToken_(std::move(internalToken))
        , Cache_(MakeHolder<TValidatorCache>(this)) {}

    // Defined here, where TValidatorCache is a complete type, so the THolder can destroy it.
    TValidator::~TValidator() = default;

    TMaybe<TResult> TValidator::Validate(TStringBuf type, TStringBuf secret) {
        // Refused before the cache is consulted, so an empty type is never stored or sent; the
        // TSystemError carries the errno in effect when it is thrown.
        if (type.empty()) {
            throw TThrowLocation{"internal/validation/validator", 48} + TSystemError()
                << "call remote validation with empty type";
        }
        const TResultPtr result = Cache_->GetOrMake(type, secret);
        // A null entry is a remembered absence of an answer, not an error.
        if (!result) {
            return Nothing();
        }
        // Returns a copy, so the caller's result stays usable after the cache evicts the entry.
        return *result;
    }

    TString TValidator::ExtraHeaders() const {
        // For host "h" and token "t" the result is "Host: h\r\nX-Internal-Token: t\r\n".
        TString headers;
        if (!HostValue_.empty()) {
            headers += "Host: ";
            headers += HostValue_;
            headers += "\r\n";
        }
        if (!InternalToken_.empty()) {
            headers += "X-Internal-Token: ";
            headers += InternalToken_;
            headers += "\r\n";
        }
        return headers;
    }

    std::pair<bool, bool> TValidator::ValidateSsl(const TString& serial, const TVector<TString>& chain, bool client,
                                                  bool server) {
        TString body;
        {
            TStringOutput out(body);
            NJson::TJsonTextWriter json(&out, true);
            json.BeginObject();
            json.WriteString("serial");
            json.WriteString(serial);
            json.WriteString("client");
            json.WriteBool(client);
            json.WriteString("server");
            json.WriteBool(server);
            // The chain key is left out entirely when the chain is empty.
            if (!chain.empty()) {
                json.WriteString("chain");
                json.BeginArray();
                for (const TString& certificate : chain) {
                    json.WriteString(certificate);
                }
                json.EndArray();
            }
            json.EndObject();
            // The enclosing block ends the writer and the stream before body is read.
            json.Flush();
        }
        const TCallLog log{SslTexts, nullptr, TStringBuf(), {InternalToken_}};
        NJson::TJsonValue answer;
        // The SSL call goes to the validate URL with no extra headers, so neither Host nor the
        // token is sent; any failed call yields (false, false).
        if (!CallService(ValidateUrl_ + "ssl", TStringBuf(), body, "application/json", log, answer)) {
            return {false, false};
        }
        return ReadSslAnswer(answer);
    }

    std::pair<bool, bool> TValidator::CheckKnown(TStringBuf vcs, TStringBuf secret) {
        // Without a token the service is not asked at all.
        if (InternalToken_.empty()) {
            return {false, false};
        }
        TString body;
        {
            TStringOutput out(body);
            NJson::TJsonTextWriter json(&out, true);
            json.BeginObject();
            json.WriteString("vcs");
            json.WriteString(vcs);
            json.WriteString("secret");
            json.WriteString(secret);
            json.EndObject();
            json.Flush();
        }
        // The secret as the body quotes it, for masking.
        TString quoted;
        {
            TStringOutput out(quoted);
            NJson::TJsonTextWriter json(&out, false);
            json.WriteString(secret);
            json.Flush();
        }
        // Drops the quotes that WriteString put around the secret: a"b is written as "a\"b",
        // leaving a\"b.
        const TStringBuf inner = TStringBuf(quoted).substr(1, quoted.size() - 2);
        // The log is given the raw secret, its quoted form and the token, the texts that the body
        // and headers carry.
        const TCallLog log{KnownTexts, nullptr, TStringBuf(), {secret, inner, InternalToken_}};
        NJson::TJsonValue answer;
        // Unlike the other calls, this one goes to the base URL and sends the Host and token
        // headers.
        if (!CallService(BaseUrl_ + "known", ExtraHeaders(), body, "application/json", log, answer)) {
            return {false, false};
        }
        return {ReadKnownAnswer(answer), true};
    }

    THolder<IValidator> MakeDefaultValidator() {
        // Every call of "search" and "mask" makes one: the texts are shared, not copied.
        static const TString baseUrl(VESKLER_VALIDATION_SCHEME VESKLER_VALIDATION_HOST "/api/v1/");
        static const TString validateUrl(baseUrl + "validate/");
        // The constructor taking the validate URL is private, so the holder is made with new
        // inside this friend function.
        return THolder<IValidator>(new TValidator(false, baseUrl, TString(), validateUrl, TString()));
    }
}  // namespace NValidation
