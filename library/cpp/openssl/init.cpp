/*
 * Sets up libcrypto once, and runs OPENSSL_cleanup from the at-exit registry unless
 * LeaveOpenSslCleanupToHost set the flag first.
 */
#include "library/cpp/openssl/init.h"

#include <openssl/crypto.h>

#include <atomic>

#include "util/generic/singleton.h"
#include "util/system/atexit.h"

namespace {
    std::atomic<bool> HostCleansUp{false};

    void CleanupOpenSsl(void*) {
        if (!HostCleansUp.load()) {
            OPENSSL_cleanup();
        }
    }
}  // namespace

void LeaveOpenSslCleanupToHost() noexcept {
    HostCleansUp.store(true);
}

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
