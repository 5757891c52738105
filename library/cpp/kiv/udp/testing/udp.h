#pragma once

// Test helpers for the "udp" transport: a server that answers
// "<service>|<data>", a plain datagram socket on loopback, and Request that
// retries while the random client port happens to be taken.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/udp/udp.h"
#include "library/cpp/kiv/udp/packet.h"
#include "util/generic/string.h"
#include "util/network/socket.h"

// An echo server on both wildcard addresses with ports from the kernel.
class TUdpEchoServer: public IRequestCallback {
public:
    TUdpEchoServer() {
        Requester_ = NUdp::UdpProtocol()->CreateRequester(this, NKiv::TParsedLocation("udp://localhost:0/"));
    }
    // Stops the workers before the records they write go.
    ~TUdpEchoServer() override { Requester_.Reset(); }

    void OnRequest(NKiv::IRequestRef request) override {
        {
            std::lock_guard<std::mutex> guard(Lock_);
            Ids_.push_back(TString(request->RequestId()));
            Hosts_.push_back(request->RemoteHost());
        }
        const TString text = TString(request->Service()) + "|" + TString(request->Data());
        NKiv::IRequest::TData reply(text.begin(), text.end());
        request->SendReply(reply);
    }

    ui16 Port(int family) const { return NUdp::ServerPort(*Requester_, family); }
    TString Address(int family, TStringBuf service) const {
        const TString host = family == AF_INET ? "127.0.0.1" : "[::1]";
        return "udp://" + host + ":" + TString(std::to_string(Port(family)).c_str()) + "/" + TString(service);
    }

    std::vector<TString> Ids() const {
        std::lock_guard<std::mutex> guard(Lock_);
        return Ids_;
    }
    std::vector<TString> Hosts() const {
        std::lock_guard<std::mutex> guard(Lock_);
        return Hosts_;
    }

    void Stop() { Requester_.Reset(); }

private:
    NKiv::IRequesterRef Requester_;
    mutable std::mutex Lock_;
    std::vector<TString> Ids_;
    std::vector<TString> Hosts_;
};

// A datagram socket bound to a kernel port on the loopback address of `family`.
// Receives give up after 30 seconds, so a lost datagram fails the test instead of hanging it.
class TLoopbackSocket {
public:
    explicit TLoopbackSocket(int family) : Family_(family), Socket_(socket(family, SOCK_DGRAM, 0)) {
        sockaddr_storage addr = Loopback(0);
        EXPECT_EQ(bind(Socket_, reinterpret_cast<sockaddr*>(&addr), AddrLen()), 0);
        socklen_t len = sizeof(addr);
        getsockname(Socket_, reinterpret_cast<sockaddr*>(&addr), &len);
        Port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        timeval limit{30, 0};
        setsockopt(Socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }

    ui16 Port() const noexcept { return Port_; }

    void SendTo(ui16 port, TStringBuf bytes) {
        const sockaddr_storage addr = Loopback(port);
        EXPECT_EQ(sendto(Socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr), AddrLen()),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next datagram and the port it came from; empty when none came in time.
    TString Receive(ui16* fromPort = nullptr) {
        TString buffer(NUdp::MaxPacketSize, '\0');
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        const ssize_t got = recvfrom(Socket_, buffer.Detach(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (got < 0) {
            return TString();
        }
        if (fromPort) {
            *fromPort = ntohs(Family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&from)->sin_port
                                                 : reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
        }
        buffer.resize(static_cast<size_t>(got));
        return buffer;
    }

private:
    sockaddr_storage Loopback(ui16 port) const {
        sockaddr_storage storage{};
        if (Family_ == AF_INET) {
            auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
            addr->sin_family = AF_INET;
            addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr->sin_port = htons(port);
        } else {
            auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
            addr->sin6_family = AF_INET6;
            addr->sin6_addr = in6addr_loopback;
            addr->sin6_port = htons(port);
        }
        return storage;
    }
    socklen_t AddrLen() const noexcept { return Family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

    const int Family_;
    TSocketHandle Socket_;
    ui16 Port_ = 0;
};

// A checksummed datagram of `type` with the given strings.
inline TString UdpPacket(NUdp::EPacketType type, std::initializer_list<TStringBuf> fields) {
    NUdp::TDatagram datagram;
    NUdp::TPacketOutput out(datagram);
    out.Type(type);
    for (const TStringBuf field : fields) {
        out.String(field);
    }
    NUdp::WriteChecksum(datagram.Bytes);
    return datagram.Bytes;
}

// The client workers, bound on the first call; retried while the random
// port in 5000..5999 is taken by someone else.
inline NUdp::TProtos* UdpClient() {
    for (int attempt = 0;; ++attempt) {
        try {
            return NUdp::ClientProtos();
        } catch (const NUdp::TBindError&) {
            if (attempt == 50) {
                throw;
            }
        }
    }
}

// Request, with the client workers bound first.
inline NKiv::THandleRef UdpRequest(const TString& addr, const TString& data) {
    UdpClient();
    return NKiv::Request(NKiv::TMessage(addr, data));
}

// How long a test waits for an answer that is due at once or at the
// receiver's next wake-up: a worker's receive thread wakes at least every
// receive time-out, and three of them leave room for the slowest stage
// (ThreadSanitizer on one busy core).
inline constexpr ui64 UdpAnswerMicroseconds = 3 * NUdp::ReceiveTimeoutSeconds * 1000000;

// The answer of a handle, waited for at most UdpAnswerMicroseconds.
inline NKiv::TResponseRef UdpAnswer(const NKiv::THandleRef& handle) {
    NKiv::TResponseRef answer;
    EXPECT_TRUE(handle->Wait(answer, NKiv::DeadlineAfter(UdpAnswerMicroseconds)))
        << "no answer in " << UdpAnswerMicroseconds / 1000000 << " s";
    return answer;
}
