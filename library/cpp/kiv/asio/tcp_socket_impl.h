#pragma once

// The shared state of a socket and the descriptor operations on it, used by
// the socket and the acceptor.

#include "library/cpp/kiv/asio/io_service_impl.h"
#include "library/cpp/kiv/asio/tcp_socket.h"
#include "util/network/socket.h"

namespace NAsio {
    class TTcpSocket::TImpl: public TThrRefBase {
    public:
        explicit TImpl(TIOService::TImpl& service);
        TImpl(const TImpl&) = delete;
        TImpl& operator=(const TImpl&) = delete;

        TIOService::TImpl& Service;
        TSocketHandle Fd;
        TEndpoint Remote;
    };

    // An operation on a socket's descriptor, completed with a code.
    class TSocketOperation: public TFdOperation {
    public:
        TSocketOperation(int fd, EDirection direction, ui64 deadline, bool speculative, TTcpSocket::THandler handler)
            : TFdOperation(fd, direction, deadline, speculative), Handler_(std::move(handler)) {}

    protected:
        bool Complete(TErrorCode code) {
            Handler_(code, *this);
            return true;
        }

    private:
        TTcpSocket::THandler Handler_;
    };
}  // namespace NAsio
