#pragma once

// An in-process ISocket for feeding a host any datagram from any source, with
// the header checksum fixed up for the host's own address and port, and for
// reading what the host answers. No system socket is involved.

#include <arpa/inet.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "library/cpp/pakrel/socket/socket.h"
#include "library/cpp/pakrel/v6/datagram.h"
#include "library/cpp/pakrel/v6/local_address.h"

namespace NPakrelTesting {
    struct TSentDatagram {
        std::string Bytes;
        sockaddr_in6 To;
    };

    class TFakeSocket: public NPakrelSocket::ISocket {
    public:
        static constexpr int OwnPort = 4242;

        TFakeSocket() {
            Self_.sin6_family = AF_INET6;
            Self_.sin6_addr = in6addr_loopback;
            Self_.sin6_port = htons(OwnPort);
        }

        // Queues `datagram` as sent from `source` to our address of the same
        // family, with its checksum made right for that destination.
        void Feed(std::string datagram, const sockaddr_in6& source, bool fixChecksum = true) {
            if (fixChecksum && datagram.size() >= 4) {
                sockaddr_in6 to = Self_;
                const bool v4 = IN6_IS_ADDR_V4MAPPED(&source.sin6_addr);
                if (v4) {
                    inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
                }
                const ui32 sum = NPakrel::HeaderChecksum(datagram.data(), static_cast<int>(datagram.size()), to);
                memcpy(datagram.data(), &sum, 4);
            }
            Queue_.push_back({std::move(datagram), source});
        }

        // `count` copies of `datagram` from `source` after what was fed, made
        // as they are received (a flood that takes no memory of its own).
        void Flood(std::string datagram, const sockaddr_in6& source, size_t count) {
            Feed(std::move(datagram), source);
            FloodWith_ = std::move(Queue_.back());
            Queue_.pop_back();
            FloodLeft_ = count;
        }

        std::vector<TSentDatagram> TakeSent() { return std::exchange(Sent_, {}); }
        // Datagrams fed (a flood's included) and not received yet.
        size_t Queued() const noexcept { return Queue_.size() + FloodLeft_; }
        // Sends fail with `error` from now on (0: they succeed again).
        void FailSends(int error) { SendError_ = error; }

        int Open(int) override { return 0; }
        void Close() override {}
        bool IsValid() const override { return true; }
        const sockaddr_in6* GetSelfAddress() const override { return &Self_; }
        ui16 GetNetworkOrderPort() const override { return Self_.sin6_port; }
        int GetPort() const override { return OwnPort; }
        int GetSockOpt(int, int, void*, socklen_t*) override { return -1; }
        int Connect(const sockaddr*, socklen_t) override { return -1; }
        void Wait(float) override {}
        void InterruptWait() override {}
        int SendEmptyDatagram(sockaddr_in6) override { return 0; }
        bool HasBatchSend() const override { return false; }
        int SendMMsg(mmsghdr*, unsigned, unsigned) override { return -1; }
        ssize_t SendMsg(const msghdr* msg, int, int) override {
            if (SendError_) {
                errno = SendError_;
                return -1;
            }
            TSentDatagram sent;
            memcpy(&sent.To, msg->msg_name, sizeof(sent.To));
            for (size_t i = 0; i < msg->msg_iovlen; ++i) {
                sent.Bytes.append(static_cast<const char*>(msg->msg_iov[i].iov_base), msg->msg_iov[i].iov_len);
            }
            if (Sent_.size() < 100000) {
                Sent_.push_back(std::move(sent));
            }
            return 0;
        }
        bool HasDirectReceive() const override { return true; }
        ssize_t ReceiveMessage(msghdr* msg, int) override {
            if (Queue_.empty() && FloodLeft_ > 0) {
                Queue_.push_back(FloodWith_);
                FloodLeft_ -= 1;
            }
            if (Queue_.empty()) {
                errno = EAGAIN;
                return -1;
            }
            const TSentDatagram d = std::move(Queue_.front());
            Queue_.pop_front();
            // As the kernel does: cut to the buffer, and said so.
            const size_t n = std::min(d.Bytes.size(), msg->msg_iov[0].iov_len);
            memcpy(msg->msg_iov[0].iov_base, d.Bytes.data(), n);
            memcpy(msg->msg_name, &d.To, sizeof(d.To));
            msg->msg_flags = n < d.Bytes.size() ? MSG_TRUNC : 0;
            return static_cast<ssize_t>(n);
        }
        NPakrelSocket::TReceivedDatagram* ReceivePacket(sockaddr_in6*, sockaddr_in6*) override { return nullptr; }
        bool GrowSendBuffer() override { return false; }
        int GetSendBufferSize() const override { return 0; }
        void StoreValue(ui64) override {}

    private:
        sockaddr_in6 Self_ = {};
        std::deque<TSentDatagram> Queue_;  // To holds the source here
        TSentDatagram FloodWith_;
        size_t FloodLeft_ = 0;
        std::vector<TSentDatagram> Sent_;
        int SendError_ = 0;
    };

    inline sockaddr_in6 SourceAddress(const char* host, int port) {
        sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<ui16>(port));
        if (inet_pton(AF_INET6, host, &a.sin6_addr) != 1) {
            const std::string mapped = std::string("::ffff:") + host;
            inet_pton(AF_INET6, mapped.c_str(), &a.sin6_addr);
        }
        return a;
    }

    // The table our fake host checks against: the loopback addresses only.
    inline void UseLoopbackAsLocalAddresses() {
        const ui8 v4[4] = {127, 0, 0, 1};
        ui8 v6[16] = {};
        v6[15] = 1;
        NPakrel::NPrivate::SetLocalAddresses({NPakrel::MakeIPv4Address(v4, 0), NPakrel::MakeUdpAddress(v6, 0, 0)});
    }
}  // namespace NPakrelTesting
