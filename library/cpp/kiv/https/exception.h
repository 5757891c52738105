#pragma once

// TSslException: a TLS failure with OpenSSL's own account of it, and the
// handshake trace written to standard error when TLS debugging is on.
//
//   if (SSL_write(ssl, buf, len) <= 0) {
//       throw TThrowLocation{HttpsLocation, 1048} + TSslException("SSL_write", ssl, r);
//   }

#include <openssl/ssl.h>

#include "util/generic/exception.h"
#include "util/generic/strbuf.h"

namespace NKiv::NHttps {
    // The location every failure of this transport names.
    inline constexpr TStringBuf HttpsLocation = "library/cpp/kiv/https";

    class TSslException: public kexception {
    public:
        // An empty message, to be filled after the location.
        TSslException() = default;
        // `what`, "\n", then the thread's OpenSSL error queue, which this empties.
        explicit TSslException(TStringBuf what);
        // `what`, " error type: ", the name of SSL_get_error(ssl, ret), one
        // blank, then the error queue. A failed certificate check also names
        // the verification result ("certificate has expired", ...).
        TSslException(TStringBuf what, const SSL* ssl, int ret);

    private:
        void AppendErrorQueue() noexcept;
    };

    // The text of SSL_get_error's result as the message above writes it.
    TString SslErrorTypeText(int error, int ret, int savedErrno);

    // OpenSSL's info callback: one line to standard error per handshake loop
    // step, alert and failed exit.
    void SslInfoCallback(const SSL* ssl, int where, int ret);

    // The line SslInfoCallback writes for these values, empty for none.
    TString SslInfoLine(const SSL* ssl, int where, int ret);
}  // namespace NKiv::NHttps
