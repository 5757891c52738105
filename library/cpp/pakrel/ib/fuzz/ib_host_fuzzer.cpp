// A UDP host with a client-server on the verbs stand-in, sending one small and
// one large priority-1 message to a peer whose client-server is also on the
// stand-in: probe replies of 77 bytes (real, altered or of other lengths),
// any other datagram, and any message on the InfiniBand side reach the host
// in any order. No crash, no read past a message, nothing left alive.
//
// Input: records {u8 flags; u16 length; length bytes}. Flags bits 0..1 pick
// what the bytes become:
//   0  a datagram to the host from the peer; with bit 2 the host first
//      sends the two messages again (over the connection once it is up);
//   1  a probe reply from the peer: the peer's real connect record and the
//      host's address, with the bytes from the second on written over it
//      from the offset in the first byte; with bit 2 the bytes follow the
//      header as they are, at their own length;
//   2  a datagram on the host's connection set-up queue pair;
//   3  a message on the host's connection to the peer.
// Bit 2 of 2 and 3 makes the completion an error. Bits 4..7: seconds to let
// pass (times two) before the host's next step.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "library/cpp/pakrel/ib/fuzz/stand_in_device.h"
#include "library/cpp/pakrel/v6/checksum.h"
#include "library/cpp/pakrel/v6/datagram.h"
#include "library/cpp/pakrel/v6/testing/fake_socket.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "util/system/cyclecount.h"

using namespace NPakrel;
using namespace NPakrelTesting;

namespace {
    // Every input shares the device.
    struct TDeviceSide: NFuzzing::TStandInDevice {
        TDeviceSide() : TStandInDevice(STAND_IN_PATH) {
            UseLoopbackAsLocalAddresses();
        }
    };
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TDeviceSide* device = new TDeviceSide();
    static const TString small = Pattern(1000);
    static const TString large = Pattern(20000, 2);
    double now = 100;
    TIntrusivePtr<TFakeSocket> socket = MakeIntrusive<TFakeSocket>();
    TIntrusivePtr<IIBClientServer> own = CreateIBClientServer(device->Port, device->Pool);
    TIntrusivePtr<IIBClientServer> peerSide = CreateIBClientServer(device->Port, device->Pool);
    TIntrusivePtr<IUdpHost> host =
        NPakrel::NPrivate::CreateUdpHost(socket.Get(), [&now] { return now; }, {}, own);
    const sockaddr_in6 peer = SourceAddress("127.0.0.1", 6000);
    const sockaddr_in6 self = SourceAddress("127.0.0.1", TFakeSocket::OwnPort);
    const TUdpAddress peerAddress = FromSockAddr(reinterpret_cast<const sockaddr*>(&peer));
    const TUdpAddress selfAddress = FromSockAddr(reinterpret_cast<const sockaddr*>(&self));
    auto send = [&] {
        for (const TString* message : {&small, &large}) {
            host->Send(peerAddress, PacketOf(*message), DatagramChecksum(message->data(), message->size()), nullptr,
                       1);
        }
    };
    send();
    auto step = [&] {
        host->Step();
        peerSide->Step(GetCycleCount());
        while (peerSide->NextRequest()) {
        }
        TIBSendResult ignored;
        while (peerSide->GetSendResult(&ignored)) {
        }
    };

    size_t pos = 0;
    for (int count = 0; count < 64 && pos + 3 <= size; ++count) {
        const uint8_t flags = data[pos];
        const size_t length = std::min<size_t>(data[pos + 1] | (data[pos + 2] << 8), 4200);
        pos += 3;
        const std::string bytes(reinterpret_cast<const char*>(data + pos), std::min(length, size - pos));
        pos += bytes.size();
        const int status = flags & 4 ? IBV_WC_REM_ACCESS_ERR : IBV_WC_SUCCESS;
        switch (flags & 3) {
            case 0:
                if (flags & 4) {
                    send();
                }
                socket->Feed(bytes, peer);
                break;
            case 1: {
                std::string reply(HeaderSize, '\0');
                reply[8] = static_cast<char>(ProbeReply);
                if (flags & 4) {
                    reply += bytes;
                } else {
                    reply.append(reinterpret_cast<const char*>(&peerSide->GetConnectInfo()), sizeof(TIBConnectInfo));
                    reply.append(reinterpret_cast<const char*>(&self), sizeof(self));
                    if (!bytes.empty()) {
                        const size_t body = reply.size() - HeaderSize;
                        const size_t at = HeaderSize + static_cast<ui8>(bytes[0]) % body;
                        const size_t n = std::min(bytes.size() - 1, reply.size() - at);
                        memcpy(reply.data() + at, bytes.data() + 1, n);
                    }
                }
                socket->Feed(std::move(reply), peer);
                break;
            }
            case 2:
                device->Inject(static_cast<unsigned>(own->GetConnectInfo().Qpn),
                               static_cast<unsigned>(peerSide->GetConnectInfo().Qpn), bytes.data(),
                               static_cast<unsigned>(bytes.size()), status);
                break;
            case 3: {
                // The host's peer for this address and record, or a new one as
                // a reply would have made it.
                TIntrusivePtr<IIBPeer> connection =
                    own->ConnectPeer(peerSide->GetConnectInfo(), peerAddress, selfAddress);
                if (connection) {
                    device->Inject(NPakrel::NPrivate::GetIBPeerQpn(connection.Get()), 0, bytes.data(),
                                   static_cast<unsigned>(bytes.size()), status);
                }
                break;
            }
        }
        now += (flags >> 4) * 2.0 + 0.01;
        step();
    }
    for (int i = 0; i < 4; ++i) {
        now += 0.2;
        step();
    }
    while (host->NextRequest()) {
    }
    TSendResult result;
    while (host->GetSendResult(&result)) {
    }
    socket->TakeSent();
    return 0;
}
