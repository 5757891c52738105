// Any datagrams, from local or foreign sources, with their header checksums
// made right, through a host's receive loop while it has a transfer of its
// own in flight: no crash, no read past a datagram, no unbounded growth.
// Then an honest receiver takes the transfer over: whatever the datagrams
// said, the transfer ends (either way) in bounded time.
//
// Input: records {u8 flags; u16 length; length bytes}. Flags: bit 0 IPv6
// source, bit 1 a source of another machine, bit 2 the host's own transfer id
// in bytes 4..7, bit 3 a step before the datagram, bits 4..7 that step's
// length. An IPv4 source of this machine is the transfer's peer.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "library/cpp/pakrel/v6/testing/fake_link.h"

using namespace NPakrelTesting;

namespace {
    // Past the 90 s after which a silent peer is dead, with room to spare.
    constexpr double EndBound = 600;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFakeLink link;
    IUdpHost& host = *link.Sender;
    static const TString message = Pattern(20000);
    const int id = SendText(host, link.ReceiverPeer(), message);
    // Until the link is taken over, what the host sends reaches no one.
    auto step = [&](double dt) {
        link.Now += dt;
        host.Step();
        link.SenderSocket->TakeSent();
    };
    for (int i = 0; i < 3; ++i) {
        step(0.2);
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
            step((flags >> 4) * 15.0);
        }
        const char* other = flags & 1 ? "2001:db8::1" : "10.1.2.3";
        const sockaddr_in6 source = flags & 2   ? SourceAddress(other, 6001)
                                    : flags & 1 ? SourceAddress("::1", 6001)
                                                : link.ReceiverAddress;
        link.SenderSocket->Feed(std::move(datagram), source);
    }
    step(0.01);
    while (host.NextRequest()) {
    }
    TSendResult result;
    if (!host.GetSendResult(&result) && !link.RunUntilResult(EndBound, &result)) {
        fprintf(stderr, "the transfer did not end within %g s of an honest receiver\n", EndBound);
        abort();
    }
    return 0;
}
