/*
 * Holds the one process-wide THttpsOptions and sets its fields by exact, case-sensitive name. Five
 * string options are copied from the value, and four atomic flags are stored from ParseBool's
 * result. Loading the unit also runs OpenSSL's setup through a namespace-scope constant, so it is
 * done before any request makes a TLS object.
 */
#include "library/cpp/kiv/https/options.h"

#include "library/cpp/openssl/init.h"
#include "util/string/cast.h"

namespace NKiv::NHttps {
    THttpsOptions HttpsOptions;

    namespace {
        // OpenSSL is set up when the transport is loaded, before any TLS object.
        [[maybe_unused]] const TOpenSslInit* const OpenSsl = OpenSslInit();
    }  // namespace

    bool SetHttpsOption(TStringBuf name, TStringBuf value) {
        // Entry i of each pointer table belongs to name i of the table after it, so an option is
        // added at the same index in both.
        TString* const texts[] = {&HttpsOptions.CAFile, &HttpsOptions.CAPath, &HttpsOptions.ClientCertificate,
                                  &HttpsOptions.ClientPrivateKey, &HttpsOptions.ClientPrivateKeyPassword};
        const TStringBuf textNames[] = {"CAFile", "CAPath", "ClientCertificate", "ClientPrivateKey",
                                        "ClientPrivateKeyPassword"};
        for (size_t i = 0; i < std::size(texts); ++i) {
            if (name == textNames[i]) {
                *texts[i] = TString(value);
                return true;
            }
        }
        std::atomic<bool>* const flags[] = {&HttpsOptions.EnableSslServerDebug, &HttpsOptions.EnableSslClientDebug,
                                            &HttpsOptions.CheckCertificateHostname, &HttpsOptions.RedirectionNotError};
        const TStringBuf flagNames[] = {"EnableSslServerDebug", "EnableSslClientDebug", "CheckCertificateHostname",
                                        "RedirectionNotError"};
        for (size_t i = 0; i < std::size(flags); ++i) {
            if (name == flagNames[i]) {
                // ParseBool throws before the store, so a word it does not know leaves the flag as
                // it was.
                flags[i]->store(ParseBool(value.data(), value.size()));
                return true;
            }
        }
        // Neither table held the name.
        return false;
    }
}  // namespace NKiv::NHttps
