#include "util/random/kernel_random.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "util/generic/exception.h"

namespace {
    // Reads until `len` bytes are in or `read` fails; the error, or 0.
    template <typename TRead>
    int ReadAll(char*& at, size_t& len, TRead&& read) noexcept {
        while (len > 0) {
            const ssize_t got = read(at, len);
            if (got > 0) {
                at += got;
                len -= static_cast<size_t>(got);
            } else if (got == 0) {
                return EIO;
            } else if (errno != EINTR) {
                return errno;
            }
        }
        return 0;
    }

    // The kernel's urandom device: character device 1, 9 under any name.
    constexpr unsigned UrandomMajor = 1;
    constexpr unsigned UrandomMinor = 9;

    int ReadUrandom(const char* path, char*& at, size_t& len) noexcept {
        const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            return errno;
        }
        struct stat st {};
        int error = 0;
        if (fstat(fd, &st) != 0) {
            error = errno;
        } else if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != UrandomMajor || minor(st.st_rdev) != UrandomMinor) {
            // A plain file in its place (a chroot without /dev) holds bytes
            // anyone may read, and another device (/dev/zero) gives a key of
            // zeros.
            error = ENODEV;
        } else {
            error = ReadAll(at, len, [fd](char* to, size_t n) { return read(fd, to, n); });
        }
        close(fd);
        return error;
    }
}  // namespace

void KernelRandomBytes(void* buf, size_t len) {
    NPrivate::KernelRandomBytes(buf, len, "/dev/urandom");
}

void NPrivate::KernelRandomBytes(void* buf, size_t len, const char* urandom) {
    char* at = static_cast<char*>(buf);
    const int getrandomError = ReadAll(at, len, [](char* to, size_t n) { return getrandom(to, n, 0); });
    if (getrandomError == 0) {
        return;
    }
    // The kernel is older than getrandom, or a filter refuses the call.
    const int urandomError = ReadUrandom(urandom, at, len);
    if (urandomError != 0) {
        kthrow TSystemError(urandomError)
            << "no random bytes from the kernel: " << urandom << " failed as above, getrandom with error "
            << getrandomError;
    }
}
