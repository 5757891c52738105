// Prints, as they happen at exit, the freeing of the AbstractIO method and the
// OpenSSL clean-up: OpenSSL's allocator is replaced before its first use.
// With the argument "host" the clean-up is left to the host process.

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "library/cpp/openssl/init.h"
#include "library/cpp/openssl/method/io.h"

namespace {
    void* Method = nullptr;

    void* Malloc(size_t size, const char*, int) {
        return std::malloc(size);
    }

    void* Realloc(void* ptr, size_t size, const char*, int) {
        return std::realloc(ptr, size);
    }

    void Free(void* ptr, const char*, int) {
        if (ptr && ptr == Method) {
            std::fputs("method freed\n", stdout);
            std::fflush(stdout);
        }
        std::free(ptr);
    }

    void OnCleanup() {
        std::fputs("openssl cleanup\n", stdout);
        std::fflush(stdout);
    }

    class TNullIO: public NOpenSSL::TAbstractIO {
        int Write(const char*, ui64, ui64*) override { return 0; }
        int Read(char*, ui64, ui64*) override { return 0; }
        int Puts(const char*) override { return 0; }
        int Gets(char*, int) override { return 0; }
        void Flush() override {}
    };
}  // namespace

int main(int argc, char** argv) {
    if (!CRYPTO_set_mem_functions(Malloc, Realloc, Free)) {
        return 2;
    }
    OpenSslInit();
    if (argc > 1 && std::string(argv[1]) == "host") {
        LeaveOpenSslCleanupToHost();
    }
    OPENSSL_atexit(OnCleanup);
    {
        TNullIO io;
    }
    Method = AbstractIoBioMethod();
    return 0;
}
