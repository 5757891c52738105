#pragma once

// A hand-driven Pakrel peer for tests: a plain UDP socket that sends datagrams
// built byte by byte (with the header checksum of their destination) and reads
// whatever a host answers.

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "library/cpp/pakrel/v6/datagram.h"

namespace NPakrelTesting {
    class TRawPeer {
    public:
        explicit TRawPeer(bool ipv6 = false) : IPv6_(ipv6) {
            Fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
            if (ipv6) {
                sockaddr_in6 a = {};
                a.sin6_family = AF_INET6;
                a.sin6_addr = in6addr_loopback;
                bind(Fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            } else {
                sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bind(Fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            }
            sockaddr_storage self = {};
            socklen_t len = sizeof(self);
            getsockname(Fd_, reinterpret_cast<sockaddr*>(&self), &len);
            Port_ = ntohs(reinterpret_cast<sockaddr_in*>(&self)->sin_port);
        }
        ~TRawPeer() { close(Fd_); }

        int Port() const noexcept { return Port_; }

        // Sends `body` (the datagram from byte 4 on) to the host's port, sealed
        // with the checksum for it, or with `checksum` when given; sendto's result.
        ssize_t Send(int port, const std::string& body, const ui32* checksum = nullptr) {
            std::string datagram(4, '\0');
            datagram += body;
            sockaddr_in6 to = {};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(static_cast<ui16>(port));
            if (IPv6_) {
                to.sin6_addr = in6addr_loopback;
            } else {
                inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
            }
            const ui32 sum = checksum ? *checksum : NPakrel::HeaderChecksum(datagram.data(), static_cast<int>(datagram.size()), to);
            memcpy(datagram.data(), &sum, 4);
            if (IPv6_) {
                return sendto(Fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            }
            sockaddr_in v4 = {};
            v4.sin_family = AF_INET;
            v4.sin_port = to.sin6_port;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return sendto(Fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&v4), sizeof(v4));
        }

        // The datagrams waiting, without blocking.
        std::vector<std::string> Drain() {
            std::vector<std::string> got;
            char buf[9000];
            for (;;) {
                pollfd p = {Fd_, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0) {
                    return got;
                }
                const ssize_t n = recv(Fd_, buf, sizeof(buf), 0);
                if (n < 0) {
                    return got;
                }
                got.emplace_back(buf, static_cast<size_t>(n));
            }
        }

    private:
        bool IPv6_;
        int Fd_ = -1;
        int Port_ = 0;
    };

    template <typename T>
    void Put(std::string& out, T value) {
        out.append(reinterpret_cast<const char*>(&value), sizeof(value));
    }

    template <typename T>
    T Get(const std::string& datagram, size_t offset) {
        T value{};
        if (offset + sizeof(T) <= datagram.size()) {
            memcpy(&value, datagram.data() + offset, sizeof(T));
        }
        return value;
    }

    // The fields of a data packet up to its index.
    inline std::string DataPacketHead(ui32 transferId, char type, ui32 attempt, i32 index) {
        std::string body;
        Put<ui32>(body, transferId);
        body.push_back(type);
        Put<ui32>(body, attempt);
        Put<i32>(body, index);
        return body;
    }

    // The body of a standard data packet (type 4 unless given) of `message`.
    inline std::string DataBody(ui32 transferId, ui32 attempt, int index, const std::string& message,
                                const NPakrel::TGUIDBytes& messageId, ui32 checksum, char type = 4) {
        const int packetSize = type == 0 || type == 7 ? 8800 : 1350;
        std::string body = DataPacketHead(transferId, type, attempt, index);
        if (index == 0) {
            body.append(messageId.data(), 16);
            Put<ui32>(body, checksum);
        }
        const size_t from = static_cast<size_t>(index) * static_cast<size_t>(packetSize);
        if (from < message.size()) {
            body += message.substr(from, static_cast<size_t>(packetSize));
        }
        return body;
    }

    // The body of a data packet of any type whose data bytes are `dataBytes`
    // times 'd'; packet 0 carries a message id of 'm's and checksum 0, and
    // for types 7 and 8 the 16 bytes of segment id at `segment` (or 's's)
    // and `segmentSize`.
    inline std::string FillerDataBody(ui32 transferId, char type, ui32 attempt, i32 index, size_t dataBytes,
                                      const void* segment = nullptr, i32 segmentSize = 100) {
        std::string body = DataPacketHead(transferId, type, attempt, index);
        if (index == 0) {
            body.append(16, 'm');
            Put<ui32>(body, 0);
            if (type == NPakrel::ShmDataJumbo || type == NPakrel::ShmDataStandard) {
                if (segment) {
                    body.append(static_cast<const char*>(segment), 16);
                } else {
                    body.append(16, 's');
                }
                Put<i32>(body, segmentSize);
            }
        }
        body.append(dataBytes, 'd');
        return body;
    }

    // The body of an Ack of transfer `transferId` with one entry.
    inline std::string AckBody(ui32 transferId, ui32 attempt, i32 index, ui32 mask = 0) {
        std::string body;
        Put<ui32>(body, transferId);
        body.push_back(NPakrel::Ack);
        Put<ui32>(body, attempt);
        Put<i32>(body, index);
        Put<ui32>(body, mask);
        return body;
    }

    // An Ack of every index below `count` (from 32 down in entries of 33), as
    // one that never saw the packets sends it.
    inline std::string BlindAck(int transferId, ui32 attempt, i32 count) {
        std::string body = AckBody(static_cast<ui32>(transferId), attempt, 32, ~0u);
        for (i32 x = 65; x < count + 33; x += 33) {
            Put<i32>(body, x);
            Put<ui32>(body, ~0u);
        }
        return body;
    }

    // The body of a Restart of transfer `transferId` that names `attempt`.
    inline std::string RestartBody(ui32 transferId, ui32 attempt) {
        std::string body;
        Put<ui32>(body, transferId);
        body.push_back(NPakrel::Restart);
        Put<ui32>(body, attempt);
        return body;
    }

    // The body of a Complete of transfer `transferId`: the id of the message
    // received (the 16 bytes at `messageId`) and the index it names.
    inline std::string CompleteBody(ui32 transferId, const void* messageId, i32 index = 0) {
        std::string body;
        Put<ui32>(body, transferId);
        body.push_back(NPakrel::Complete);
        body.append(static_cast<const char*>(messageId), 16);
        Put<i32>(body, index);
        return body;
    }
}  // namespace NPakrelTesting
