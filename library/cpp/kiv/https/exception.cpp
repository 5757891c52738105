/*
 * Builds the text of TSslException from OpenSSL's account of a failure: the given words, then
 * either a newline and the thread's error queue, or the name of SSL_get_error's result, any failed
 * certificate check and the error queue. The queue is drained through a write-only BIO whose
 * writes append to the exception being built. SslInfoLine turns info-callback events into one-line
 * handshake traces, and SslInfoCallback writes each non-empty one to standard error.
 */
#include "library/cpp/kiv/https/exception.h"

#include <openssl/err.h>

#include <cerrno>
#include <string>

#include "library/cpp/openssl/method/io.h"
#include "util/stream/output.h"
#include "util/stream/std.h"
#include "util/string/cast.h"

namespace NKiv::NHttps {
    namespace {
        // A BIO that appends what OpenSSL writes to an exception's message.
        template <typename TExc>
        class TBIOInput: public NOpenSSL::TAbstractIO {
        public:
            explicit TBIOInput(TExc* exc) : Exc_(exc) {}

            int Write(const char* data, ui64 len, ui64* written) override {
                // Reporting the whole chunk as written keeps OpenSSL from retrying the remainder.
                Exc_->AppendText(data, len);
                *written = len;
                return 1;
            }
            // Reads, puts and gets fail, so the BIO only ever takes output.
            int Read(char*, ui64, ui64*) override { return -1; }
            int Puts(const char*) override { return -1; }
            int Gets(char*, int) override { return -1; }
            void Flush() override {}

        private:
            TExc* Exc_;
        };
    }  // namespace

    TSslException::TSslException(TStringBuf what) {
        AppendText(what.data(), what.size());
        AppendChar('\n');
        AppendErrorQueue();
    }

    TSslException::TSslException(TStringBuf what, const SSL* ssl, int ret) {
        // Saved before anything else runs, since appending text or querying OpenSSL may change
        // errno, and the SSL_ERROR_SYSCALL text reports it.
        const int savedErrno = errno;
        AppendText(what.data(), what.size());
        AppendCString(" error type: ");
        const TString type = SslErrorTypeText(SSL_get_error(ssl, ret), ret, savedErrno);
        AppendText(type.data(), type.size());
        const long verify = SSL_get_verify_result(ssl);
        // Text is added only for a failed verification.
        if (verify != X509_V_OK) {
            AppendCString(" certificate verify failed: ");
            AppendCString(X509_verify_cert_error_string(verify));
        }
        AppendChar(' ');
        AppendErrorQueue();
    }

    void TSslException::AppendErrorQueue() noexcept {
        try {
            TBIOInput<TSslException> out(this);
            // Printing the queue also empties it.
            ERR_print_errors(out.Bio());
        } catch (...) {
            // If appending throws, the queue is still cleared so its entries do not turn up in a
            // later message, and noexcept holds.
            ERR_clear_error();
        }
    }

    TString SslErrorTypeText(int error, int ret, int savedErrno) {
        switch (error) {
            case SSL_ERROR_SSL:
                return "SSL_ERROR_SSL";
            case SSL_ERROR_WANT_READ:
                return "SSL_ERROR_WANT_READ";
            case SSL_ERROR_WANT_WRITE:
                return "SSL_ERROR_WANT_WRITE";
            case SSL_ERROR_WANT_X509_LOOKUP:
                return "SSL_ERROR_WANT_X509_LOOKUP";
            case SSL_ERROR_SYSCALL:
                // Carries the return value and saved errno, e.g. ret -1 and errno 32 give
                // "SSL_ERROR_SYSCALL ret: -1, errno: 32".
                return "SSL_ERROR_SYSCALL ret: " + TString(std::to_string(ret)) + ", errno: " + TString(std::to_string(savedErrno));
            case SSL_ERROR_ZERO_RETURN:
                return "SSL_ERROR_ZERO_RETURN";
            case SSL_ERROR_WANT_CONNECT:
                return "SSL_ERROR_WANT_CONNECT";
            case SSL_ERROR_WANT_ACCEPT:
                return "SSL_ERROR_WANT_ACCEPT";
            default:
                // An unlisted code gives nothing, leaving " error type: " followed directly by the
                // rest.
                return TString();
        }
    }

    TString SslInfoLine(const SSL* ssl, int where, int ret) {
        // The prefix follows whether the event belongs to a client or a server handshake.
        const char* prefix = (where & SSL_ST_CONNECT) ? "SSL_connect"
                             : (where & SSL_ST_ACCEPT) ? "SSL_accept"
                                                       : "undefined";
        // OpenSSL names the error state "error" and a state beyond its table
        // "unknown state" itself.
        const char* state = SSL_state_string_long(ssl);
        if (where & SSL_CB_LOOP) {
            return TString(prefix) + ":" + state;
        }
        if (where & SSL_CB_ALERT) {
            // For alerts ret holds the level in its high byte and the alert in its low byte: ret =
            // 2 * 256 + d reads as fatal.
            const int level = ret >> 8;
            return TString("SSL3 alert ") + ((where & SSL_CB_READ) ? "read" : "write") + " " +
                   (level == 1 ? "warning" : level == 2 ? "fatal" : "unknown") + ":" + SSL_alert_desc_string_long(ret);
        }
        // A successful exit (ret > 0) falls through to the empty line, so nothing is written for
        // it.
        if (where & SSL_CB_EXIT) {
            if (ret == 0) {
                return TString(prefix) + ":failed in " + state;
            }
            if (ret < 0) {
                return TString(prefix) + ":error in " + state;
            }
        }
        return TString();
    }

    void SslInfoCallback(const SSL* ssl, int where, int ret) {
        const TString line = SslInfoLine(ssl, where, ret);
        if (!line.empty()) {
            IOutputStream* err = StdErrStream();
            *err << line << "\n";
            // Flushed per line so each trace appears at once.
            err->Flush();
        }
    }
}  // namespace NKiv::NHttps
