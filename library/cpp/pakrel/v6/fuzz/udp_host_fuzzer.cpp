// Any datagrams, from local or foreign sources, with their header checksums
// made right, through the receive loops of two hosts while one sends the
// other a message: no crash, no read past a datagram, no unbounded growth.
// Then the link between them is honest: whatever the datagrams said, the
// transfer ends (either way) in bounded time, and so does every transfer
// either host took in.
//
// Input: records {u8 flags; u16 length; length bytes}. Flags: bit 0 IPv6
// source, bit 1 a source of another machine, bit 2 the transfer's id in bytes
// 4..7, bit 3 a step of both hosts before the datagram, bits 4..7 that step's
// length. Length: bits 0..13 the datagram's length, bit 14 the step before it
// delivers what the hosts sent each other (else it is lost), bit 15 the
// datagram goes to the receiving host (else to the sending one). An IPv4
// source of this machine is the other host.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "library/cpp/pakrel/v6/testing/fake_link.h"

using namespace NPakrelTesting;

namespace {
    const NPakrel::NPrivate::THostBounds Bounds;
    // Well past the longest a transfer waits on its peer without progress.
    const double EndBound = Bounds.MaxStall + 20;
    // Past the longest an incoming transfer lives without a new packet.
    const double IncomingEndBound = Bounds.ReceivingStall + 10;

    TPendingStats Stats(IUdpHost& host) {
        TPendingStats stats;
        host.GetPendingStats(&stats);
        return stats;
    }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFakeLink link;
    IUdpHost& host = *link.Sender;
    static const TString message = Pattern(20000);
    const int id = SendText(host, link.ReceiverPeer(), message);
    // Until the link is honest, what the hosts send each other is lost
    // unless a record says otherwise.
    bool deliver = false;
    link.DropToReceiver = [&deliver](const std::string&) { return !deliver; };
    link.DropToSender = [&deliver](const std::string&) { return !deliver; };
    auto step = [&](double dt) {
        link.Round(dt);
        while (link.Receiver->NextRequest()) {
        }
    };
    for (int i = 0; i < 3; ++i) {
        step(0.2);
    }
    size_t pos = 0;
    for (int count = 0; count < 64 && pos + 3 <= size; ++count) {
        const uint8_t flags = data[pos];
        const unsigned field = data[pos + 1] | (data[pos + 2] << 8);
        const size_t length = std::min<size_t>(field & 0x3fff, NPakrel::MaxDatagramSize);
        const bool toReceiver = field & 0x8000;
        pos += 3;
        std::string datagram(reinterpret_cast<const char*>(data + pos), std::min(length, size - pos));
        pos += datagram.size();
        if ((flags & 4) && datagram.size() >= 8) {
            memcpy(datagram.data() + 4, &id, 4);
        }
        if (flags & 8) {
            deliver = field & 0x4000;
            step((flags >> 4) * 15.0);
            deliver = false;
        }
        const char* other = flags & 1 ? "2001:db8::1" : "10.1.2.3";
        const sockaddr_in6& peer = toReceiver ? link.SenderAddress : link.ReceiverAddress;
        const sockaddr_in6 source = flags & 2   ? SourceAddress(other, 6001)
                                    : flags & 1 ? SourceAddress("::1", 6001)
                                                : peer;
        (toReceiver ? link.ReceiverSocket : link.SenderSocket)->Feed(std::move(datagram), source);
    }
    step(0.01);
    while (host.NextRequest()) {
    }
    deliver = true;
    TSendResult result;
    if (!host.GetSendResult(&result) && !link.RunUntilResult(EndBound, &result)) {
        fprintf(stderr, "the transfer did not end within %g s of an honest link\n", EndBound);
        abort();
    }
    const double end = link.Now + IncomingEndBound;
    while (Stats(*link.Sender).InTransfers + Stats(*link.Receiver).InTransfers + Stats(*link.Sender).OutTransfers !=
           0) {
        if (link.Now > end) {
            fprintf(stderr, "a transfer taken in did not end within %g s of the sender's end\n", IncomingEndBound);
            abort();
        }
        step(0.1);
        while (host.NextRequest()) {
        }
        while (host.GetSendResult(&result)) {
        }
    }
    return 0;
}
