#pragma once

// TTcpListener: accepts TCP connections on every local address of a port,
// with the accept-failure rules the servers share.
//
//   NAsio::TTcpListener listener(executor.GetIOService(), [&]() -> NAsio::TIOService& { return pool.GetExecutor().GetIOService(); },
//                                [](std::shared_ptr<NAsio::TTcpSocket> socket, NAsio::TIOService& service) { ... });
//   listener.Listen(8080, 100, false);

#include <functional>
#include <memory>

#include "library/cpp/kiv/asio/tcp_acceptor.h"
#include "util/generic/vector.h"

namespace NAsio {
    class TTcpListener {
    public:
        // The loop that a new connection will live on.
        using TPickService = std::function<TIOService&()>;
        // A connection accepted: runs on the listening loop; `socket` belongs
        // to `service`. What it throws goes to the debug stream as "acc: "
        // and the text, and accepting goes on.
        using TAccepted = std::function<void(const std::shared_ptr<TTcpSocket>& socket, TIOService& service)>;

        // `loop` runs the acceptors and the pauses; it must be stopped before
        // the listener is destroyed.
        TTcpListener(TIOService& loop, TPickService pick, TAccepted accepted);
        TTcpListener(const TTcpListener&) = delete;
        TTcpListener& operator=(const TTcpListener&) = delete;
        // Closes the listening sockets, the last opened first.
        ~TTcpListener();

        // Binds every passive address of `port` (IPV6_V6ONLY, SO_REUSEADDR),
        // listens with `backlog` and starts one accept on each. A bind or
        // listen failure throws TSystemError; with `skipMissingFamilies` a bind
        // failing with EAFNOSUPPORT or EADDRNOTAVAIL skips that address while
        // another one binds. Accepting stops on ECANCELED, pauses 30 seconds
        // on ENOMEM, ENFILE, EMFILE or ENOBUFS, and goes on after any other
        // failure, which goes to the debug stream as "acc: " and its text.
        void Listen(ui16 port, int backlog, bool skipMissingFamilies);

    private:
        void StartAccept(TTcpAcceptor& acceptor);
        void OnAccept(TTcpAcceptor& acceptor, TIOService& service, const std::shared_ptr<TTcpSocket>& socket,
                      TErrorCode code);

        TIOService& Loop_;
        const TPickService Pick_;
        const TAccepted Accepted_;
        TVector<THolder<TTcpAcceptor>> Acceptors_;
    };
}  // namespace NAsio
