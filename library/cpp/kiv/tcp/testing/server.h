#pragma once

// Starting "tcp" servers on ports the kernel hands out, for tests and
// benchmarks over loopback.

#include <cstring>
#include <string>

#include "library/cpp/kiv/tcp/tcp.h"
#include "library/cpp/kiv/testing/sockets.h"
#include "util/generic/exception.h"
#include "util/generic/string.h"

namespace NKivTesting {
    struct TTcpServer {
        NKiv::IRequesterRef Requester;
        ui16 Port = 0;
    };

    // A "tcp" server on a fresh port; a port taken meanwhile by someone else
    // ("bind failed") is traded for another.
    inline TTcpServer StartTcpServer(NKiv::IOnRequest* callback, ui16 port = 0) {
        for (int attempt = 0;; ++attempt) {
            const ui16 tried = port ? port : KernelPort();
            const TString where = "tcp://localhost:" + TString(std::to_string(tried).c_str());
            try {
                return TTcpServer{NKiv::TcpProtocol()->CreateRequester(callback, NKiv::TParsedLocation(where)), tried};
            } catch (const kexception& error) {
                if (attempt == 50 || !std::strstr(error.what(), "bind failed")) {
                    throw;
                }
            }
        }
    }
}  // namespace NKivTesting
