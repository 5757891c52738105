#pragma once

// Two hosts joined by fake sockets on one step clock of the test's own: in a
// round, what the sender sends reaches the receiver, and what the receiver
// answers reaches the sender, unless a test's filter drops it or the link
// holds it for a while: a one-way delay, and a rate (a queue of any length
// drained at so many bytes a second). A test puts
// datagrams of its own in between, to either host as from the other. Each host is seen at a loopback port that a
// socket of the link holds, so that a host probing a silent peer meets no
// closed port.

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "library/cpp/pakrel/v6/testing/fake_socket.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "library/cpp/pakrel/v6/testing/raw_peer.h"

namespace NPakrelTesting {
    class TFakeLink {
    public:
        // `apart`: the hosts talk over ::1 but do not take each other for
        // processes of this machine, so that no message goes in a shared-memory
        // segment (this machine's addresses are then one other address whose
        // checksum term is that of ::1).
        explicit TFakeLink(bool apart = false) : SenderPort_(apart), ReceiverPort_(apart) {
            const char* host = "127.0.0.1";
            if (apart) {
                ui8 twin[16] = {};
                twin[11] = 1;  // ::1:0:0, whose term equals that of ::1
                NPakrel::NPrivate::SetLocalAddresses({NPakrel::MakeUdpAddress(twin, 0, 0)});
                host = "::1";
            } else {
                UseLoopbackAsLocalAddresses();
            }
            SenderAddress = SourceAddress(host, SenderPort_.Port());
            ReceiverAddress = SourceAddress(host, ReceiverPort_.Port());
            Sender = NPakrel::NPrivate::CreateUdpHost(SenderSocket.Get(), [this] { return Now; });
            Receiver = NPakrel::NPrivate::CreateUdpHost(ReceiverSocket.Get(), [this] { return Now; });
        }

        TUdpAddress SenderPeer() const {
            return NPakrel::FromSockAddr(reinterpret_cast<const sockaddr*>(&SenderAddress));
        }
        TUdpAddress ReceiverPeer() const {
            return NPakrel::FromSockAddr(reinterpret_cast<const sockaddr*>(&ReceiverAddress));
        }

        // What the sender sent goes to the receiver, arriving DelayToReceiver
        // later; the number of data datagrams among what it sent.
        int DeliverToReceiver() {
            int data = 0;
            for (TSentDatagram& d : SenderSocket->TakeSent()) {
                data += d.Bytes.size() > 8 && NPakrel::IsDataPacket(d.Bytes[8]);
                if (!DropToReceiver || !DropToReceiver(d.Bytes)) {
                    const double at = Through(FreeToReceiver_, RateToReceiver, d.Bytes.size()) + DelayToReceiver;
                    OnWayToReceiver_.emplace_back(at, std::move(d.Bytes));
                }
            }
            Arrive(OnWayToReceiver_, *ReceiverSocket, SenderAddress);
            return data;
        }

        // What the receiver sent goes to the sender, arriving DelayToSender later.
        void DeliverToSender() {
            for (TSentDatagram& d : ReceiverSocket->TakeSent()) {
                if (!DropToSender || !DropToSender(d.Bytes)) {
                    const double at = Through(FreeToSender_, RateToSender, d.Bytes.size()) + DelayToSender;
                    OnWayToSender_.emplace_back(at, std::move(d.Bytes));
                }
            }
            Arrive(OnWayToSender_, *SenderSocket, ReceiverAddress);
        }

        // The sender steps and what it sent goes to the receiver; the number
        // of data datagrams among it.
        int StepSender(double dt = 0.01) {
            Now += dt;
            Sender->Step();
            return DeliverToReceiver();
        }

        // The receiver steps and what it sent goes to the sender.
        void StepReceiver() {
            Receiver->Step();
            DeliverToSender();
        }

        void Round(double dt = 0.01) {
            StepSender(dt);
            StepReceiver();
        }

        // A datagram (from byte 4 on) to the sender, as from the receiver.
        void Forge(const std::string& body) { SenderSocket->Feed(std::string(4, '\0') + body, ReceiverAddress); }
        // A datagram (from byte 4 on) to the receiver, as from the sender.
        void ForgeToReceiver(const std::string& body) {
            ReceiverSocket->Feed(std::string(4, '\0') + body, SenderAddress);
        }

        // Rounds until the sender has a send result (true) or `seconds` of the
        // clock passed (false).
        bool RunUntilResult(double seconds, TSendResult* result) {
            const double end = Now + seconds;
            while (Now < end) {
                Round();
                if (Sender->GetSendResult(result)) {
                    return true;
                }
            }
            return false;
        }

        double Now = 100;
        // One-way delays, in seconds of the clock, and rates in bytes a
        // second (0: any).
        double DelayToReceiver = 0;
        double DelayToSender = 0;
        double RateToReceiver = 0;
        double RateToSender = 0;
        // Whole datagrams (checksum first) that do not arrive when these say so.
        std::function<bool(const std::string&)> DropToReceiver;
        std::function<bool(const std::string&)> DropToSender;
        TIntrusivePtr<TFakeSocket> SenderSocket = MakeIntrusive<TFakeSocket>();
        TIntrusivePtr<TFakeSocket> ReceiverSocket = MakeIntrusive<TFakeSocket>();
        sockaddr_in6 SenderAddress = {};
        sockaddr_in6 ReceiverAddress = {};
        TIntrusivePtr<IUdpHost> Sender;
        TIntrusivePtr<IUdpHost> Receiver;

    private:
        using TOnWay = std::deque<std::pair<double, std::string>>;

        // When a datagram of `bytes` sent now has gone through a link of
        // `rate` that is free from `free` on.
        double Through(double& free, double rate, size_t bytes) {
            if (rate > 0) {
                free = std::max(free, Now) + static_cast<double>(bytes) / rate;
                return free;
            }
            return Now;
        }

        // Those due by now reach `to`, in the order they went.
        void Arrive(TOnWay& onWay, TFakeSocket& to, const sockaddr_in6& from) {
            while (!onWay.empty() && onWay.front().first <= Now + 1e-9) {
                to.Feed(std::move(onWay.front().second), from);
                onWay.pop_front();
            }
        }

        TOnWay OnWayToReceiver_;
        TOnWay OnWayToSender_;
        double FreeToReceiver_ = 0;
        double FreeToSender_ = 0;
        TRawPeer SenderPort_;
        TRawPeer ReceiverPort_;
    };
}  // namespace NPakrelTesting
