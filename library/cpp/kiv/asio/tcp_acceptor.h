#pragma once

// TTcpAcceptor: a listening socket on an I/O service.
//
//   NAsio::TTcpAcceptor acceptor(executor.GetIOService());
//   NAsio::TErrorCode error = 0;
//   acceptor.Bind(endpoint, error);
//   listen(acceptor.Native(), 100);
//   acceptor.AsyncAccept(socket, [](NAsio::TErrorCode code, NAsio::IHandlingContext&) { ... });

#include "library/cpp/kiv/asio/tcp_socket.h"

namespace NAsio {
    class TTcpAcceptor {
    public:
        class TImpl;

        explicit TTcpAcceptor(TIOService& service);
        TTcpAcceptor(const TTcpAcceptor&) = delete;
        TTcpAcceptor& operator=(const TTcpAcceptor&) = delete;
        ~TTcpAcceptor();

        // Makes a non-blocking stream socket of the endpoint's family with
        // IPV6_V6ONLY (when it applies) and SO_REUSEADDR, and binds it. Socket
        // and bind failures land in `error` and leave the acceptor as it was;
        // a failing SO_REUSEADDR throws TSystemError "setsockopt() failed for reuse addr".
        // It does not listen: the caller does.
        void Bind(const TEndpoint& endpoint, TErrorCode& error);
        // One accept into `socket`, which must outlive the handler's call; the
        // handler gets 0, the accept error, or ECANCELED.
        void AsyncAccept(TTcpSocket& socket, TTcpSocket::THandler handler);

        int Native() const noexcept;

    private:
        // Not read yet: the acceptor keeps its service beside its implementation.
        [[maybe_unused]] TIOService& Service_;
        TIntrusivePtr<TImpl> Impl_;
    };
}  // namespace NAsio
