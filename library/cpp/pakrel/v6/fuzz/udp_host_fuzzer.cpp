// Any datagrams, from local or foreign sources, with their header checksums
// made right, through a host's receive loop while it has a transfer of its
// own in flight: no crash, no read past a datagram, no unbounded growth.
//
// Input: records {u8 flags; u16 length; length bytes}. Flags: bit 0 IPv6
// source, bit 1 a source of another machine, bit 2 the host's own transfer id
// in bytes 4..7, bit 3 a step before the datagram, bits 4..7 that step's length.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "library/cpp/pakrel/v6/testing/fake_socket.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"

using namespace NPakrelTesting;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (UseLoopbackAsLocalAddresses(), true);
    (void)ready;
    double now = 100;
    TIntrusivePtr<TFakeSocket> socket = MakeIntrusive<TFakeSocket>();
    TIntrusivePtr<IUdpHost> host = NPakrel::NPrivate::CreateUdpHost(socket.Get(), [&now] { return now; });
    static const TString message = Pattern(20000);
    const sockaddr_in6 peer = SourceAddress("127.0.0.1", 6000);
    const int id = host->Send(NPakrel::FromSockAddr(reinterpret_cast<const sockaddr*>(&peer)), PacketOf(message),
                              DatagramChecksum(message.data(), message.size()), nullptr, 1);
    for (int i = 0; i < 3; ++i) {
        now += 0.2;
        host->Step();
    }
    size_t pos = 0;
    for (int count = 0; count < 64 && pos + 3 <= size; ++count) {
        const uint8_t flags = data[pos];
        const size_t length = std::min<size_t>(data[pos + 1] | (data[pos + 2] << 8), NPakrel::MaxDatagramSize);
        pos += 3;
        std::string datagram(reinterpret_cast<const char*>(data + pos), std::min(length, size - pos));
        pos += datagram.size();
        if ((flags & 4) && datagram.size() >= 8) {
            memcpy(datagram.data() + 4, &id, 4);
        }
        if (flags & 8) {
            now += (flags >> 4) * 15.0;
            host->Step();
        }
        const char* source = flags & 2 ? (flags & 1 ? "2001:db8::1" : "10.1.2.3") : (flags & 1 ? "::1" : "127.0.0.1");
        socket->Feed(std::move(datagram), SourceAddress(source, flags & 1 ? 6001 : 6000));
    }
    now += 0.01;
    host->Step();
    while (host->NextRequest()) {
    }
    socket->TakeSent();
    return 0;
}
