#pragma once

// A socket that loses, delays (so reorders), duplicates and corrupts what it
// sends, from a seed: loss in-process, where a network namespace with
// iptables is not at hand. The first corrupted datagram gets its header
// checksum made right again, so that it reaches the message checksum and its
// sender starts the message over (which a transfer can afford once within
// what it may send); later ones fail the header check, as loss. Packet-size
// probes and their replies pass untouched: a host whose probes all go
// unanswered sends the same message in six and a half times the packets.

#include <random>
#include <string>
#include <vector>

#include "library/cpp/pakrel/socket/socket.h"
#include "library/cpp/pakrel/v6/datagram.h"

namespace NPakrelTesting {
    struct TLoss {
        double Drop = 0;
        double Delay = 0;      // held back and sent after later datagrams
        double Duplicate = 0;
        double Corrupt = 0;
    };

    class TLossySocket: public NPakrelSocket::ISocket {
    public:
        TLossySocket(TIntrusivePtr<NPakrelSocket::ISocket> inner, TLoss loss, ui32 seed)
            : Inner_(std::move(inner)), Loss_(loss), Random_(seed) {}

        int Open(int port) override { return Inner_->Open(port); }
        void Close() override { Inner_->Close(); }
        bool IsValid() const override { return Inner_->IsValid(); }
        const sockaddr_in6* GetSelfAddress() const override { return Inner_->GetSelfAddress(); }
        ui16 GetNetworkOrderPort() const override { return Inner_->GetNetworkOrderPort(); }
        int GetPort() const override { return Inner_->GetPort(); }
        int GetSockOpt(int level, int name, void* value, socklen_t* length) override {
            return Inner_->GetSockOpt(level, name, value, length);
        }
        int Connect(const sockaddr* addr, socklen_t len) override { return Inner_->Connect(addr, len); }
        void Wait(float seconds) override {
            Flush();
            Inner_->Wait(seconds);
        }
        void InterruptWait() override { Inner_->InterruptWait(); }
        int SendEmptyDatagram(sockaddr_in6 addr) override { return Inner_->SendEmptyDatagram(addr); }
        bool HasBatchSend() const override { return false; }
        int SendMMsg(mmsghdr*, unsigned, unsigned) override { return -1; }
        ssize_t SendMsg(const msghdr* msg, int flags, int forbid) override {
            if (msg->msg_iovlen != 1 || msg->msg_iov[0].iov_len < 9 || IsProbe(msg->msg_iov[0])) {
                return Inner_->SendMsg(msg, flags, forbid);
            }
            THeld d;
            d.Bytes.assign(static_cast<const char*>(msg->msg_iov[0].iov_base), msg->msg_iov[0].iov_len);
            memcpy(&d.To, msg->msg_name, sizeof(d.To));
            d.Forbid = forbid;
            const ssize_t size = static_cast<ssize_t>(d.Bytes.size());
            if (Chance(Loss_.Drop)) {
                return size;
            }
            if (Chance(Loss_.Corrupt) && d.Bytes.size() > 40) {
                d.Bytes[9 + Random_() % (d.Bytes.size() - 9)] ^= static_cast<char>(1 + Random_() % 255);
                if (!Corrupted_) {
                    const ui32 sum = NPakrel::HeaderChecksum(d.Bytes.data(), static_cast<int>(d.Bytes.size()), d.To);
                    memcpy(d.Bytes.data(), &sum, 4);
                    Corrupted_ = true;
                }
            }
            if (Chance(Loss_.Duplicate)) {
                Held_.push_back(d);
            }
            if (Chance(Loss_.Delay)) {
                Held_.push_back(std::move(d));
                return size;
            }
            Put(d);
            if (!Held_.empty() && Chance(0.2)) {
                Put(Held_.front());
                Held_.erase(Held_.begin());
            }
            return size;
        }
        bool HasDirectReceive() const override { return Inner_->HasDirectReceive(); }
        ssize_t ReceiveMessage(msghdr* msg, int flags) override { return Inner_->ReceiveMessage(msg, flags); }
        int ReceiveMessages(mmsghdr* vector, unsigned count, int flags) override {
            return Inner_->ReceiveMessages(vector, count, flags);
        }
        NPakrelSocket::TReceivedDatagram* ReceivePacket(sockaddr_in6* from, sockaddr_in6* to) override {
            return Inner_->ReceivePacket(from, to);
        }
        bool GrowSendBuffer() override { return Inner_->GrowSendBuffer(); }
        int GetSendBufferSize() const override { return Inner_->GetSendBufferSize(); }
        void StoreValue(ui64 value) override { Inner_->StoreValue(value); }

    private:
        struct THeld {
            std::string Bytes;
            sockaddr_in6 To;
            int Forbid = 0;
        };

        static bool IsProbe(const iovec& datagram) {
            const char type = static_cast<const char*>(datagram.iov_base)[8];
            return type == NPakrel::Probe || type == NPakrel::ProbeReply;
        }

        bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(Random_) < p; }

        void Put(THeld& d) {
            iovec iov = {d.Bytes.data(), d.Bytes.size()};
            msghdr m = {};
            m.msg_name = &d.To;
            m.msg_namelen = sizeof(d.To);
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            Inner_->SendMsg(&m, 0, d.Forbid);
        }

        void Flush() {
            for (THeld& d : Held_) {
                Put(d);
            }
            Held_.clear();
        }

        TIntrusivePtr<NPakrelSocket::ISocket> Inner_;
        TLoss Loss_;
        std::mt19937 Random_;
        std::vector<THeld> Held_;
        bool Corrupted_ = false;  // a corrupted datagram went out with a right header checksum
    };
}  // namespace NPakrelTesting
