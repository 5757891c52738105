#pragma once

// Pakrel hosts on loopback for tests: open, step together, send, collect.

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <limits>

#include "library/cpp/pakrel/v6/checksum.h"
#include "library/cpp/pakrel/v6/udp_host.h"
#include "util/generic/string.h"

namespace NPakrelTesting {
    using namespace NPakrel;

    inline TUdpAddress Loopback(int port, bool ipv6 = false) {
        if (ipv6) {
            ui8 bytes[16] = {};
            bytes[15] = 1;
            return MakeUdpAddress(bytes, 0, port);
        }
        const ui8 bytes[4] = {127, 0, 0, 1};
        return MakeIPv4Address(bytes, port);
    }

    inline TIntrusivePtr<NPakrelSocket::TSocket> OpenSocket() {
        TIntrusivePtr<NPakrelSocket::TSocket> socket = NPakrelSocket::CreatePakrelSocket();
        if (socket->Open(0) != 0) {
            fprintf(stderr, "no loopback socket\n");
            abort();
        }
        return socket;
    }

    // A message of `size` bytes that differ from position to position.
    inline TString Pattern(size_t size, ui32 seed = 1) {
        TString text;
        text.resize(size);
        char* p = text.Detach();
        ui32 x = seed;
        for (size_t i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            p[i] = static_cast<char>(x >> 16);
        }
        return text;
    }

    // A data packet that refers to `text` (which must outlive it).
    // The packet holds its own copy: callers pass temporaries ("quit",
    // Pattern(...)) that are gone before the transfer reads them.
    inline THolder<TDataPacket> PacketOf(const TString& text) {
        auto packet = MakeHolder<TDataPacket>();
        packet->AppendCopy(text.data(), text.size());
        return packet;
    }

    inline TString Bytes(const TDataPacket& packet) {
        TString out;
        out.resize(packet.GetSize());
        if (packet.GetSize()) {
            packet.GetChain().CopyOut(0, out.Detach(), packet.GetSize());
        }
        return out;
    }

    // A wait without a bound of its own: for a state the hosts' own deadlines
    // bring, such as a send result (a transfer ends, one way or the other, at
    // most its no-progress limit after its last progress), however slow the
    // machine. The test's time limit is the only backstop.
    constexpr double NoBound = std::numeric_limits<double>::infinity();

    // Steps the hosts in turn until `done` holds or `seconds` of wall time passed.
    inline bool StepUntil(std::initializer_list<IUdpHost*> hosts, const std::function<bool()>& done,
                          double seconds = NoBound) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
            for (IUdpHost* host : hosts) {
                host->Step();
            }
            if (done()) {
                return true;
            }
            for (IUdpHost* host : hosts) {
                host->Wait(hosts.size() == 1 ? 0.01f : 0.0005f);
            }
        }
        return false;
    }

    inline int SendText(IUdpHost& host, const TUdpAddress& to, const TString& text, int priority = 1,
                        TGUID* id = nullptr) {
        return host.Send(to, PacketOf(text), DatagramChecksum(text.data(), text.size()), id, priority);
    }
}  // namespace NPakrelTesting
