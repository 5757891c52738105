#pragma once

// NOpenSSL::TAbstractIO: an OpenSSL BIO whose operations call the object's
// virtual operations, so a subclass can carry TLS over any transport.
//
//   class TSocketIO: public NOpenSSL::TAbstractIO { ... };
//   TSocketIO io(socket);
//   SSL_set_bio(ssl, io.Bio(), io.Bio());   // keep io alive while ssl may call it

#include <openssl/bio.h>

#include "util/system/types.h"

namespace NOpenSSL {
    class TAbstractIO {
    public:
        // Makes the BIO with the process-wide "AbstractIO" method; throws
        // std::bad_alloc when OpenSSL cannot.
        TAbstractIO();
        TAbstractIO(const TAbstractIO&) = delete;
        TAbstractIO& operator=(const TAbstractIO&) = delete;
        // Frees the BIO.
        virtual ~TAbstractIO();

        // Writes up to len bytes and stores their count in *written; a result
        // above 0 makes the BIO report *written, any other result is passed to
        // OpenSSL unchanged (set the BIO's retry flags for "try again").
        virtual int Write(const char* data, ui64 len, ui64* written) = 0;
        // The same for reading into buf.
        virtual int Read(char* buf, ui64 len, ui64* read) = 0;
        virtual int Puts(const char* text) = 0;
        virtual int Gets(char* buf, int size) = 0;
        // Answers BIO_CTRL_FLUSH by calling Flush and returning 1, and 0 for
        // every other command.
        virtual int Ctrl(int cmd, long larg, void* parg);
        virtual void Flush() = 0;

        // The owned BIO, to be handed to OpenSSL.
        BIO* Bio() noexcept { return Bio_; }

    private:
        BIO* Bio_;
    };
}  // namespace NOpenSSL

// The one BIO method of every TAbstractIO, named "AbstractIO"; made on first
// use and freed at exit with priority 32768.
BIO_METHOD* AbstractIoBioMethod();
