#pragma once

// Ports the kernel hands out and a few blocking socket helpers, for the
// transports' tests and benchmarks over loopback.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/generic/exception.h"
#include "util/generic/string.h"
#include "util/network/socket.h"

namespace NKivTesting {
    // A port that was free on every loopback family a moment ago.
    inline ui16 KernelPort() {
        TSocketHandle sock(socket(AF_INET6, SOCK_STREAM, 0));
        const int off = 0;
        setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        socklen_t length = sizeof(address);
        if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            kthrow TSystemError() << "no port from the kernel";
        }
        return ntohs(address.sin6_port);
    }

    // A blocking connection to 127.0.0.1:port; reads give up after 10 seconds.
    inline TSocketHandle ConnectLoopback(ui16 port) {
        TSocketHandle sock(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            kthrow TSystemError() << "connect failed";
        }
        SetSocketTimeoutOption(sock, SO_RCVTIMEO, "receive time-out");
        return sock;
    }

    inline bool SendAll(int fd, const void* data, size_t size) {
        const char* at = static_cast<const char*>(data);
        while (size) {
            const ssize_t put = send(fd, at, size, MSG_NOSIGNAL);
            if (put <= 0) {
                return false;
            }
            at += put;
            size -= size_t(put);
        }
        return true;
    }

    // False when the connection ends or fails first.
    inline bool RecvAll(int fd, void* data, size_t size) {
        char* at = static_cast<char*>(data);
        while (size) {
            const ssize_t got = recv(fd, at, size, 0);
            if (got <= 0) {
                return false;
            }
            at += got;
            size -= size_t(got);
        }
        return true;
    }
}  // namespace NKivTesting
