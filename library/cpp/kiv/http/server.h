#pragma once

// The server of the plain-HTTP schemes: listens on a port of every local
// address, reads HTTP/1.x requests (pipelined ones too), hands each to the
// callback as an NKiv::IHttpRequest and writes the replies in request order,
// whichever thread answers them and in whatever order. While a connection
// holds 256 KiB for its client, counting its requests that the callback has
// not answered yet and its replies that wait unwritten (the client does not
// read), no more of its requests are read. So a callback may hold back its
// answers until it has several requests of one connection as long as they
// take less than that: about 200 requests without a body.
//
//   NKiv::IRequesterRef server = NKiv::NHttp::CreateHttpServer(&callback, NKiv::TParsedLocation("http://*:8080/"));
//   server.Reset();   // stops listening and ends the connections

#include <atomic>

#include "library/cpp/kiv/location.h"
#include "library/cpp/kiv/protocol.h"

namespace NKiv::NHttp {
    // Listens on the location's port (80 without one) of every local address;
    // the host is not used. Throws for a bad port and for a bind or listen
    // failure, except that an address family the host lacks is skipped while
    // another one binds. Requests still held by the caller when the server is
    // destroyed answer nothing.
    IRequesterRef CreateHttpServer(IOnRequest* callback, const TParsedLocation& location);

    // The connections of all servers in the process: alive connection objects.
    std::atomic<i64>& Http2InputConnectionCounter() noexcept;

    // Beyond the soft count an idle connection waits less; at the hard count
    // new connections are closed at once.
    struct THttp2InputConnectionLimits {
        ui64 Soft = 10000;
        ui64 Hard = 15000;
    };
    inline constexpr THttp2InputConnectionLimits Http2InputConnectionLimits{};

    // How long a connection may sit idle between requests while `connections`
    // are open (microseconds), from the options' keep-alive maximum and minimum.
    ui64 KeepAliveTime(i64 connections) noexcept;
}  // namespace NKiv::NHttp
