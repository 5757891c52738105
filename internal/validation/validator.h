#pragma once

// The validator: the client of the remote secret-validation service. It asks
// whether a secret is valid (and who owns it), whether a certificate is valid
// or revoked, and whether a secret is already known to the service.
//
//   THolder<NValidation::IValidator> validator = NValidation::MakeDefaultValidator();
//   TMaybe<NValidation::TResult> result = validator->Validate("gitlab", secret);
//   bool live = result && result->Valid;
//
// Building and destroying a validator starts no thread, opens no descriptor and
// writes nothing; only the questions themselves reach the network.

#include <utility>

#include "internal/validation/result.h"
#include "util/generic/maybe.h"
#include "util/generic/ptr.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/generic/vector.h"

namespace NValidation {
    class TValidatorCache;

    class IValidator {
    public:
        virtual ~IValidator() = default;

        // The answer for a secret of the given type (a searcher's name); empty
        // when the service could not be asked or gave no usable answer. Answers,
        // empty ones included, are remembered for the life of the validator, so
        // a (type, secret) pair is asked at most once. Throws TSystemError "call
        // remote validation with empty type" when `type` is empty.
        virtual TMaybe<TResult> Validate(TStringBuf type, TStringBuf secret) = 0;

        // Whether the certificate with this serial and chain is (valid, revoked);
        // (false, false) without an answer. Not cached.
        virtual std::pair<bool, bool> ValidateSsl(const TString& serial, const TVector<TString>& chain, bool client,
                                                  bool server) = 0;

        // Whether the service already knows the secret: (known, answered), where
        // answered is true exactly when the service gave an answer. Not cached.
        virtual std::pair<bool, bool> CheckKnown(TStringBuf vcs, TStringBuf secret) = 0;
    };

    // The validator of this system. Its settings are fixed at construction.
    class TValidator: public IValidator {
    public:
        // `baseUrl` is "https://" (or "http://") + host + "/api/v1/"; an empty `hostValue` or
        // `internalToken` means the header is not sent. Throws std::bad_alloc, or
        // kexception when the cache's lock cannot be made.
        TValidator(bool skipKnown, TString baseUrl, TString hostValue, TString internalToken);
        ~TValidator() override;

        TValidator(const TValidator&) = delete;
        TValidator& operator=(const TValidator&) = delete;

        TMaybe<TResult> Validate(TStringBuf type, TStringBuf secret) override;
        std::pair<bool, bool> ValidateSsl(const TString& serial, const TVector<TString>& chain, bool client,
                                          bool server) override;
        std::pair<bool, bool> CheckKnown(TStringBuf vcs, TStringBuf secret) override;

        // When set, the validate request asks the service to skip known secrets.
        bool SkipKnown() const noexcept { return SkipKnown_; }
        const TString& BaseUrl() const noexcept { return BaseUrl_; }
        // Sent as the "Host" header instead of the URL's host when not empty.
        const TString& HostValue() const noexcept { return HostValue_; }
        // BaseUrl() + "validate/".
        const TString& ValidateUrl() const noexcept { return ValidateUrl_; }
        // Sent as "X-Internal-Token" when not empty; known-secret checks need it.
        const TString& InternalToken() const noexcept { return InternalToken_; }

        // The Host and X-Internal-Token lines of the validate and known-secret
        // requests, each ending in CR LF; empty without either setting.
        TString ExtraHeaders() const;

    private:
        friend THolder<IValidator> MakeDefaultValidator();

        // With the validate URL given, so that validators of one service can
        // share their texts instead of building them again.
        TValidator(bool skipKnown, TString baseUrl, TString hostValue, TString validateUrl, TString internalToken);

        const bool SkipKnown_;
        const TString BaseUrl_;
        const TString HostValue_;
        const TString ValidateUrl_;
        const TString InternalToken_;
        const THolder<TValidatorCache> Cache_;
    };

    // A validator of the service whose host is fixed at build time, without a
    // Host header, without a token and with skip-known off. Performs no I/O.
    THolder<IValidator> MakeDefaultValidator();
}  // namespace NValidation
