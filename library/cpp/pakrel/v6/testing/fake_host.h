#pragma once

// A host on a fake socket and a step clock of the test's own, for feeding it
// datagrams from any source and reading what it answers.

#include <vector>

#include "library/cpp/pakrel/v6/testing/fake_socket.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"

namespace NPakrelTesting {
    struct TFakeHost {
        double Now = 100;
        TIntrusivePtr<TFakeSocket> Socket;
        TIntrusivePtr<IUdpHost> Host;

        explicit TFakeHost(NPakrel::NPrivate::THostBounds bounds = {}) {
            UseLoopbackAsLocalAddresses();
            Socket = MakeIntrusive<TFakeSocket>();
            Host = NPakrel::NPrivate::CreateUdpHost(Socket.Get(), [this] { return Now; }, bounds);
        }
        // A step, and as many more at the same time as take what was fed
        // (a step takes so many datagrams at most).
        void Step(double dt = 0.001) {
            Now += dt;
            Host->Step();
            while (Socket->Queued()) {
                Host->Step();
            }
        }
        TPendingStats Stats() {
            TPendingStats s;
            Host->GetPendingStats(&s);
            return s;
        }
        // The types of what the host sent since the last call.
        std::vector<int> SentTypes() {
            std::vector<int> types;
            for (const TSentDatagram& d : Socket->TakeSent()) {
                types.push_back(d.Bytes.size() > 8 ? d.Bytes[8] : -1);
            }
            return types;
        }
        // Starts a transfer to `to` and steps until its packets go out (standard size).
        int StartTransfer(const sockaddr_in6& to, THolder<TDataPacket> data, ui32 sum) {
            const int id = Host->Send(NPakrel::FromSockAddr(reinterpret_cast<const sockaddr*>(&to)), std::move(data),
                                      sum, nullptr, 1);
            for (int i = 0; i < 5; ++i) {
                Step(0.2);  // MTU discovery gives up after 0.3 s without a reply
            }
            Socket->TakeSent();
            return id;
        }
    };
}  // namespace NPakrelTesting
