#pragma once

// The process-wide options of the HTTPS transports ("https", "posts",
// "fulls"), shared by their client and server and set by name through any of
// the three protocols.
//
//   NKiv::NHttps::SetHttpsOption("CAFile", "/etc/ssl/ca.pem");   // before the first request
//   NKiv::NHttps::SetHttpsOption("RedirectionNotError", "yes");

#include <atomic>

#include "util/generic/strbuf.h"
#include "util/generic/string.h"

namespace NKiv::NHttps {
    struct THttpsOptions {
        // Read once, when the client TLS context is made by the first request.
        TString CAFile;
        TString CAPath;
        TString ClientCertificate;
        TString ClientPrivateKey;
        // Read while the client's key is loaded.
        TString ClientPrivateKeyPassword;
        // Read at every use.
        std::atomic<bool> EnableSslServerDebug{false};
        std::atomic<bool> EnableSslClientDebug{false};
        // Adds the certificate-name match of MatchCertHostname to OpenSSL's own
        // host check, which is always on.
        std::atomic<bool> CheckCertificateHostname{false};
        std::atomic<bool> RedirectionNotError{false};
    };

    extern THttpsOptions HttpsOptions;

    // Sets the option of exactly that name and returns true; false for an
    // unknown name. A flag takes ParseBool's words and throws its
    // TFromStringException for any other text, keeping its value. String
    // options are set before requests are made: they are written without a lock.
    bool SetHttpsOption(TStringBuf name, TStringBuf value);
}  // namespace NKiv::NHttps
