#pragma once

// Ports the kernel hands out and a few blocking socket helpers, for the
// transports' tests and benchmarks over loopback.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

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

    // One side of a loopback TCP connection as /proc/net/tcp shows it.
    struct TTcpSide {
        bool Established = false;
        ui64 Unacknowledged = 0;  // written to the socket, not acknowledged yet
        ui64 Unread = 0;          // received, not read yet
    };

    // The side at 127.0.0.1:local of the connection to 127.0.0.1:remote;
    // none once that side is gone. A dual-stack socket shows such a side in
    // /proc/net/tcp6, at ::ffff:127.0.0.1.
    inline std::optional<TTcpSide> LoopbackSide(ui16 local, ui16 remote) {
        const std::pair<const char*, const char*> tables[] = {
            {"/proc/net/tcp", "0100007F"},
            {"/proc/net/tcp6", "0000000000000000FFFF00000100007F"},
        };
        for (const auto& [table, address] : tables) {
            std::ifstream in(table);
            char from[48];
            char to[48];
            std::snprintf(from, sizeof(from), "%s:%04X", address, local);
            std::snprintf(to, sizeof(to), "%s:%04X", address, remote);
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string slot, a, b, state, queues;
                fields >> slot >> a >> b >> state >> queues;
                const size_t colon = queues.find(':');
                if (a == from && b == to && colon != std::string::npos) {
                    return TTcpSide{state == "01", std::stoull(queues.substr(0, colon), nullptr, 16),
                                    std::stoull(queues.substr(colon + 1), nullptr, 16)};
                }
            }
        }
        return std::nullopt;
    }

    // The local port of a socket.
    inline ui16 LocalPort(int fd) {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            kthrow TSystemError() << "getsockname";
        }
        return ntohs(address.sin_port);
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
