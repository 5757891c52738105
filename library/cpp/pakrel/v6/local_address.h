#pragma once

// The process-wide table of this machine's own addresses: it tells whether a
// peer runs on this machine, and checks that a datagram was sent to one of
// our addresses (the header checksum binds each datagram to its destination).
//
//   if (!FillLocalAddressTable()) { can't start }
//   IsLocalAddress(peer)

#include "library/cpp/pakrel/v6/udp_address.h"
#include "util/generic/vector.h"

namespace NPakrel {
    // Reads the interface list once per process; false when it cannot be read
    // (a later call tries again).
    bool FillLocalAddressTable();

    // Whether the peer is one of this machine's interface addresses (scope and port ignored).
    bool IsLocalAddress(const TUdpAddress& peer) noexcept;

    // The term of a 16-byte address that header checksums add: the IPv4 word
    // of a mapped address, else the sum of its last two words.
    ui32 AddressTerm(const void* bytes16) noexcept;

    // Whether `stored` equals `partial` plus the term of one of our addresses of
    // the family of `source` (IPv4-mapped or not); remembers the term that matched.
    bool MatchLocalTerm(ui32 partial, ui32 stored, const void* sourceBytes16) noexcept;

    namespace NPrivate {
        // Replaces the table's contents (tests only; no other thread may use it meanwhile).
        void SetLocalAddresses(const TVector<TUdpAddress>& addresses);
    }
}  // namespace NPakrel
