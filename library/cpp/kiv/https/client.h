#pragma once

// The client side of TLS: the process-wide client context, which verifies
// the server's certificate chain, and the client stream, whose handshake
// checks that the certificate names the host of the address.
//
//   TSslClientIOStream stream(new TContBIO(fd, handle), TSslCtxClient::Instance(), location);
//   stream.Attach(cont);
//   stream.Handshake();   // throws TSslException naming a refused certificate

#include "library/cpp/kiv/https/stream.h"
#include "library/cpp/kiv/location.h"

namespace NKiv::NHttps {
    // Speaks TLS 1.2 (forward-secret suites only) and later. Verifies peers
    // with "CAFile"/"CAPath" when either is set, else with the system's
    // default locations; presents "ClientCertificate" with "ClientPrivateKey"
    // when both are set.
    class TSslCtxClient: public TSslCtx {
    public:
        // Reads the options; throws TSslException for a file OpenSSL refuses
        // or for only one of certificate and key.
        TSslCtxClient();

        // The process-wide context, made on first use and freed at exit. A
        // failure to make it passes on, and the next call tries again.
        static TSslCtxClient* Instance();
    };

    // OpenSSL's password callback for client keys: "ClientPrivateKeyPassword",
    // 0 when it is empty, -1 when it does not fit `size`.
    int ClientKeyPasswordCallback(char* buf, int size, int rwflag, void* userdata);

    class TSslClientIOStream: public TSslIOStream {
    public:
        // `location` views the request's address, which must outlive the stream.
        TSslClientIOStream(TContBIO* connection, TSslCtx* context, const TParsedLocation& location) noexcept
            : TSslIOStream(connection, context), Location_(location) {}

        // A new SSL object and a full handshake: server name indication with
        // the host, the host checked against the certificate by OpenSSL (the
        // address form for a literal), the certificate and key of the
        // user information. Throws TSystemError ECANCELED "canceled" when the
        // request is cancelled meanwhile, TSslException otherwise.
        void Handshake() override;

    private:
        // The extra check of "CheckCertificateHostname".
        void CheckCertHostname();

        TParsedLocation Location_;
    };

    // A host as the certificate check wants it: an IPv6 literal without brackets.
    TStringBuf BareHost(TStringBuf host) noexcept;
}  // namespace NKiv::NHttps
