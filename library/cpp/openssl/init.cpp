#include "library/cpp/openssl/init.h"

#include <openssl/crypto.h>

#include "util/generic/singleton.h"
#include "util/system/atexit.h"

namespace {
    void CleanupOpenSsl(void*) {
        OPENSSL_cleanup();
    }
}  // namespace

TOpenSslInit::TOpenSslInit() {
    try {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        RegisterAtExit(&CleanupOpenSsl, nullptr, 0);
    } catch (...) {
        OPENSSL_cleanup();
        throw;
    }
}

TOpenSslInit* OpenSslInit() {
    return Singleton<TOpenSslInit>();
}
