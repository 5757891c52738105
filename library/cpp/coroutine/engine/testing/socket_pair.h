#pragma once

// A connected AF_UNIX stream socket pair for tests and benchmarks, closed with
// the object.

#include <sys/socket.h>

#include "util/generic/exception.h"
#include "util/network/socket.h"

namespace NCoroTesting {
    struct TSocketPair {
        // Throws TSystemError when the system gives no pair.
        explicit TSocketPair(bool nonBlocking = true) {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
                kthrow TSystemError() << "socketpair failed";
            }
            A.Reset(fds[0]);
            B.Reset(fds[1]);
            if (nonBlocking) {
                MakeSocketNonBlocking(A);
                MakeSocketNonBlocking(B);
            }
        }

        TSocketHandle A;
        TSocketHandle B;
    };
}  // namespace NCoroTesting
