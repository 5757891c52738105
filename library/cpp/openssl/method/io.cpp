/*
 * Routes OpenSSL's BIO callbacks to TAbstractIO's virtual methods. One lazily made BIO method
 * sends each callback to the object held in the BIO's data pointer, which the TAbstractIO
 * constructor sets to itself. Create and Destroy only reset that pointer and the init flag; the
 * object frees its BIO.
 */
#include "library/cpp/openssl/method/io.h"

#include <new>

#include "util/generic/singleton.h"
#include "util/system/fatal.h"

namespace {
    // A BIO of this method with no object set aborts the process rather than calling through null.
    NOpenSSL::TAbstractIO* IO(BIO* bio) {
        auto* ptr = static_cast<NOpenSSL::TAbstractIO*>(BIO_get_data(bio));
        if (!ptr) {
            FailAndAbort("library/cpp/openssl/method/io", 33, "IO", "ptr", " ");
        }
        return ptr;
    }

    int Write(BIO* bio, const char* data, int len) {
        ui64 written = 0;
        const int result = IO(bio)->Write(data, static_cast<ui64>(len), &written);
        // Only a positive result becomes the byte count: result 1 with 5 written gives 5, while 0
        // or -1 reach OpenSSL unchanged.
        return result > 0 ? static_cast<int>(written) : result;
    }

    int Read(BIO* bio, char* buf, int len) {
        ui64 read = 0;
        const int result = IO(bio)->Read(buf, static_cast<ui64>(len), &read);
        return result > 0 ? static_cast<int>(read) : result;
    }

    int Puts(BIO* bio, const char* text) {
        return IO(bio)->Puts(text);
    }

    int Gets(BIO* bio, char* buf, int size) {
        return IO(bio)->Gets(buf, size);
    }

    long Ctrl(BIO* bio, int cmd, long larg, void* parg) {
        return IO(bio)->Ctrl(cmd, larg, parg);
    }

    int Create(BIO* bio) {
        BIO_set_data(bio, nullptr);
        // The BIO counts as initialised at once; its data stays null until the TAbstractIO
        // constructor stores itself.
        BIO_set_init(bio, 1);
        return 1;
    }

    int Destroy(BIO* bio) {
        BIO_set_data(bio, nullptr);
        BIO_set_init(bio, 0);
        return 1;
    }

    struct TAbstractIoBioMethod {
        TAbstractIoBioMethod() {
            // A fresh index combined with the source-sink flag gives this method a type of its
            // own.
            Method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "AbstractIO");
            if (!Method) {
                throw std::bad_alloc();
            }
            BIO_meth_set_write(Method, Write);
            BIO_meth_set_read(Method, Read);
            BIO_meth_set_puts(Method, Puts);
            BIO_meth_set_gets(Method, Gets);
            BIO_meth_set_ctrl(Method, Ctrl);
            BIO_meth_set_create(Method, Create);
            BIO_meth_set_destroy(Method, Destroy);
        }

        ~TAbstractIoBioMethod() {
            BIO_meth_free(Method);
        }

        BIO_METHOD* Method;
    };
}  // namespace

BIO_METHOD* AbstractIoBioMethod() {
    // Priority 32768 is above the 0 of OpenSSL's registered clean-up, so at exit the method is
    // freed before OPENSSL_cleanup runs.
    return Singleton<TAbstractIoBioMethod, 32768>()->Method;
}

namespace NOpenSSL {
    TAbstractIO::TAbstractIO() : Bio_(BIO_new(AbstractIoBioMethod())) {
        if (!Bio_) {
            throw std::bad_alloc();
        }
        // Stored right after BIO_new; before this, any callback would reach the null check in IO
        // and abort.
        BIO_set_data(Bio_, this);
    }

    TAbstractIO::~TAbstractIO() {
        BIO_free(Bio_);
    }

    int TAbstractIO::Ctrl(int cmd, long, void*) {
        if (cmd == BIO_CTRL_FLUSH) {
            Flush();
            return 1;
        }
        return 0;
    }
}  // namespace NOpenSSL
