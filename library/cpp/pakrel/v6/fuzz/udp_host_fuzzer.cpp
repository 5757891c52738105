// Two hosts sending each other messages over a link that loses, reorders and
// duplicates, while any datagrams, from either host's address or from
// elsewhere, reach either host, floods among them, and either host pauses.
// After every step the checked link verifies what the hosts' budget promises
// (testing/checked_link.h): each transfer ends by its deadline and sends at
// most its budget, no message is delivered twice while its key is kept, no
// acknowledged packet is dropped, no step takes more than its share of
// datagrams. Then the link is honest, and every transfer must end within its
// deadlines.
//
// Input: a header byte, then records {u8 flags; u8 step; u16 length; length
// bytes (the datagram from byte 4 on)}.
// Header: bits 0-1 loss (0, 5, 20, 50 %), bits 2-3 datagrams held back (the
// same), bit 4 5 % duplicated, bit 5 a message the other way too, bit 6 the
// first message is 300 000 bytes (else 20 000), bit 7 the hosts keep 16
// delivered keys in all and 8 per source. The hosts hold 16 MiB per source
// and 48 MiB in all.
// Flags: bit 0 to the receiving host (else the sending one); bit 1 from an
// IPv6 address, bit 2 from another machine (neither: from the other host);
// bit 3 the datagram names the transfer its host sends or receives (bytes
// 4..7), bit 4 the one of the other way; bits 5-6 copies: 1, 2, 16 or a
// flood of 3000; bit 7 it goes after the step (else before).
// Step: bits 0-3 its length (0 none, then 10 ms to 120 s), bit 4 what the
// sending host sends arrives (else it is lost), bit 5 what the receiving
// host sends arrives, bit 6 the sending host pauses, bit 7 the receiving one.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "library/cpp/pakrel/v6/testing/checked_link.h"

using namespace NPakrelTesting;

namespace {
    constexpr double Steps[16] = {0, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 20, 30, 60, 120};
    constexpr double Levels[4] = {0, 0.05, 0.2, 0.5};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t header = data[0];
    // What the hosts hold is bounded by far less than by default: an input's
    // memory must stay well inside what the fuzzer allows.
    NPakrel::NPrivate::THostBounds bounds;
    bounds.PerSource = 16 << 20;
    bounds.Total = 48 << 20;
    if (header & 0x80) {
        bounds.CompletedPerSource = 8;
        bounds.CompletedTotal = 16;
    }
    TCheckedLink link(
        [](const std::string& breach) {
            fprintf(stderr, "%s\n", breach.c_str());
            abort();
        },
        static_cast<ui32>(size), bounds);
    const TLinkFaults faults{Levels[header & 3], Levels[header >> 2 & 3], header & 0x10 ? 0.05 : 0};
    const int ids[2] = {link.Send(true, header & 0x40 ? 300000 : 20000), header & 0x20 ? link.Send(false, 20000) : 0};
    size_t pos = 1;
    for (int count = 0; count < 256 && pos + 4 <= size; ++count) {
        const uint8_t flags = data[pos];
        const uint8_t step = data[pos + 1];
        const size_t length = std::min<size_t>(data[pos + 2] | (data[pos + 3] << 8), NPakrel::MaxDatagramSize - 4);
        pos += 4;
        std::string body(reinterpret_cast<const char*>(data + pos), std::min(length, size - pos));
        pos += body.size();
        const bool toReceiver = flags & 1;
        if ((flags & 8) && body.size() >= 4) {
            // The sending host sends ids[0] and receives ids[1].
            const int id = ids[(flags & 16) ? 1 : 0];
            memcpy(body.data(), &id, 4);
        }
        const sockaddr_in6 other = SourceAddress(flags & 2 ? "2001:db8::1" : "10.1.2.3", 6001);
        const sockaddr_in6 local = SourceAddress("::1", 6001);
        const sockaddr_in6* source = flags & 4 ? &other : flags & 2 ? &local : nullptr;
        auto forge = [&] {
            const int copies[4] = {1, 2, 16, 3000};
            const int n = copies[flags >> 5 & 3];
            if (n == 3000) {
                link.Flood(toReceiver, body,
                           source ? *source : toReceiver ? link.Link.SenderAddress : link.Link.ReceiverAddress, n);
                return;
            }
            for (int i = 0; i < n; ++i) {
                link.Forge(toReceiver, body, source);
            }
        };
        if (!(flags & 0x80)) {
            forge();
        }
        if (const double dt = Steps[step & 15]) {
            link.Round(dt, faults, step & 0x40, step & 0x80, step & 0x10, step & 0x20);
        }
        if (flags & 0x80) {
            forge();
        }
    }
    link.Finish();
    return 0;
}
