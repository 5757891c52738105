#pragma once

// Coroutine I/O: non-blocking descriptors used as if they were blocking. A
// call that would block registers a descriptor wait, suspends only the calling
// coroutine and resumes when the poller reports the descriptor, the deadline
// passes or the coroutine is cancelled. Failures come back in the status,
// never as exceptions (CheckIOStatus turns a status into one).
//
//   TIoVectorPart part{buf, len};
//   TIoStatus st = ContReadVectorD(cont, fd, TIoVector{&part, 1}, deadline);
//   CheckIOStatus(st.Status);

#include <netdb.h>
#include <sys/uio.h>

#include "library/cpp/coroutine/engine/impl.h"
#include "util/network/socket.h"
#include "util/stream/input.h"
#include "util/stream/output.h"

// The layout of struct iovec.
struct TIoVectorPart {
    const void* Buf = nullptr;
    size_t Len = 0;
};

struct TIoVector {
    TIoVectorPart* Parts = nullptr;
    size_t Count = 0;
};

struct TIoStatus {
    ui64 Processed = 0;  // bytes transferred
    int Status = 0;      // 0, or an errno value (ETIMEDOUT and ECANCELED from a wait)
};

// At most this many parts go to one readv or writev.
inline constexpr size_t MaxIoParts = 1024;

// Waits until `fd` is readable: 0, a poller status (EIO, EPIPE, EINVAL),
// ETIMEDOUT after `timeoutUs` microseconds, or ECANCELED.
int ContPollD(TCont* cont, int fd, ui64 timeoutUs);

// Reads what is there into the parts (at most 1024 of them), waiting for
// readability while the descriptor has nothing: {bytes, 0}, {0, 0} at the end
// of the stream, or {0, status}.
TIoStatus ContReadVectorD(TCont* cont, int fd, TIoVector vec, ui64 deadline);

// Writes every byte of the parts, waiting for writability without a deadline,
// and advances `vec` past what was written: {total, 0} or {total, status}.
// A descriptor that takes no byte of a non-empty write gives EIO rather than
// being retried forever.
TIoStatus ContWriteVectorD(TCont* cont, int fd, TIoVector& vec);
inline TIoStatus ContWriteVector(TCont* cont, int fd, TIoVector& vec) {
    return ContWriteVectorD(cont, fd, vec);
}

// Throws TSystemError "io error" with `status` when it is not 0.
void CheckIOStatus(int status);

// Connects a new non-blocking socket of the address's family to it, waiting
// for writability until the deadline: 0 and the holder takes the socket
// (closing the one it held), or an errno value (ETIMEDOUT, ECANCELED,
// ECONNREFUSED, ...) with the new socket closed and the holder unchanged.
int ContConnectD(TCont* cont, TSocketHandle& holder, const addrinfo& address, ui64 deadline);

// A stream pair over one descriptor used by one coroutine: reads and writes
// wait as long as needed, and a failure throws TSystemError "io error".
class TContIO: public IInputStream, public IOutputStream {
public:
    TContIO(int fd, TCont* cont) noexcept
        : Fd_(fd)
        , Cont_(cont)
    {
    }

    int Fd() const noexcept { return Fd_; }
    TCont* Cont() const noexcept { return Cont_; }

protected:
    // 0 at the end of the stream.
    size_t DoRead(void* buf, size_t len) override;
    void DoWrite(const void* buf, size_t len) override;

private:
    int Fd_;
    TCont* Cont_;
};
