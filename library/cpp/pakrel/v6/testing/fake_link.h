#pragma once

// Two hosts joined by fake sockets on one step clock of the test's own: in a
// round, what the sender sends reaches the receiver, and what the receiver
// answers reaches the sender. A test puts datagrams of its own in between,
// as from the receiver's address. Each host is seen at a loopback port that a
// socket of the link holds, so that a host probing a silent peer meets no
// closed port.

#include <string>

#include "library/cpp/pakrel/v6/testing/fake_socket.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "library/cpp/pakrel/v6/testing/raw_peer.h"

namespace NPakrelTesting {
    class TFakeLink {
    public:
        TFakeLink() {
            UseLoopbackAsLocalAddresses();
            SenderAddress = SourceAddress("127.0.0.1", SenderPort_.Port());
            ReceiverAddress = SourceAddress("127.0.0.1", ReceiverPort_.Port());
            Sender = NPakrel::NPrivate::CreateUdpHost(SenderSocket.Get(), [this] { return Now; });
            Receiver = NPakrel::NPrivate::CreateUdpHost(ReceiverSocket.Get(), [this] { return Now; });
        }

        TUdpAddress ReceiverPeer() const {
            return NPakrel::FromSockAddr(reinterpret_cast<const sockaddr*>(&ReceiverAddress));
        }

        // The sender steps and what it sent goes to the receiver; the number
        // of data datagrams among it.
        int StepSender(double dt = 0.01) {
            Now += dt;
            Sender->Step();
            int data = 0;
            for (TSentDatagram& d : SenderSocket->TakeSent()) {
                data += d.Bytes.size() > 8 && NPakrel::IsDataPacket(d.Bytes[8]);
                ReceiverSocket->Feed(std::move(d.Bytes), SenderAddress);
            }
            return data;
        }

        // The receiver steps and what it sent goes to the sender.
        void StepReceiver() {
            Receiver->Step();
            for (TSentDatagram& d : ReceiverSocket->TakeSent()) {
                SenderSocket->Feed(std::move(d.Bytes), ReceiverAddress);
            }
        }

        void Round(double dt = 0.01) {
            StepSender(dt);
            StepReceiver();
        }

        // A datagram (from byte 4 on) to the sender, as from the receiver.
        void Forge(const std::string& body) { SenderSocket->Feed(std::string(4, '\0') + body, ReceiverAddress); }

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
        TIntrusivePtr<TFakeSocket> SenderSocket = MakeIntrusive<TFakeSocket>();
        TIntrusivePtr<TFakeSocket> ReceiverSocket = MakeIntrusive<TFakeSocket>();
        sockaddr_in6 SenderAddress = {};
        sockaddr_in6 ReceiverAddress = {};
        TIntrusivePtr<IUdpHost> Sender;
        TIntrusivePtr<IUdpHost> Receiver;

    private:
        TRawPeer SenderPort_;
        TRawPeer ReceiverPort_;
    };
}  // namespace NPakrelTesting
