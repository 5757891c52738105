/*
 * Keeps one process-wide table of this machine's interface addresses. It is filled once from
 * getifaddrs, or replaced whole by the test hook, with a spin lock around either. IsLocalAddress
 * compares a peer with the stored IPv4 words or IPv6 prefix and interface-id pairs. MatchLocalTerm
 * tests checksum sums against each stored term of the source's family, trying the last matching
 * term first. The lookups take no lock and read the vectors as they stand.
 */
#include "library/cpp/pakrel/v6/local_address.h"

#include <ifaddrs.h>
#include <string.h>

#include <atomic>

#include "util/network/init.h"
#include "util/system/spinlock.h"

namespace NPakrel {
    namespace {
        struct TLocalAddressTable {
            TVector<ui32> IPv4;
            // AddressTerm of each entry of IPv6, in the same order.
            TVector<ui32> IPv6Terms;
            TVector<TUdpAddress> IPv6;
            // Rewritten by the receive check of any host: atomics, not plain words.
            std::atomic<ui32> CachedIPv4{0};
            // The term that last matched in MatchLocalTerm for each family, or the newest added;
            // tried before any scan.
            std::atomic<ui32> CachedIPv6{0};
            TSpinLock FillLock;
            // Set only after the vectors are complete; the release store pairs with the acquire
            // load in FillLocalAddressTable.
            std::atomic<bool> Filled{false};

            TLocalAddressTable() { NetworkInitInstance(); }

            void Add(const TUdpAddress& a) {
                ui8 bytes[16];
                GetAddressBytes(a, bytes);
                if (a.IsIPv4()) {
                    IPv4.push_back(a.IPv4Word());
                    CachedIPv4.store(a.IPv4Word(), std::memory_order_relaxed);
                } else {
                    const ui32 term = AddressTerm(bytes);
                    IPv6Terms.push_back(term);
                    CachedIPv6.store(term, std::memory_order_relaxed);
                    IPv6.push_back(a);
                }
            }
        };

        TLocalAddressTable Table;
    }  // namespace

    ui32 AddressTerm(const void* bytes16) noexcept {
        const char* b = static_cast<const char*>(bytes16);
        ui64 prefix;
        ui32 w2, w3;
        memcpy(&prefix, b, 8);
        memcpy(&w2, b + 8, 4);
        memcpy(&w3, b + 12, 4);
        // On a little-endian machine the bytes 00 00 ff ff at offset 8 read as 0xffff0000, so
        // ::ffff:a.b.c.d yields its last word alone.
        if (prefix == 0 && w2 == 0xffff0000u) {
            return w3;
        }
        // Unsigned addition, so the sum wraps modulo 2^32.
        return w2 + w3;
    }

    bool FillLocalAddressTable() {
        TSpinLockGuard guard(Table.FillLock);
        // A repeated call returns at once, so the interfaces are read at most once per successful
        // fill.
        if (Table.Filled.load(std::memory_order_acquire)) {
            return true;
        }
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) {
            return false;
        }
        TVector<TUdpAddress> found;
        for (ifaddrs* it = list; it; it = it->ifa_next) {
            // Entries with no address, or of other families, are skipped.
            if (it->ifa_addr && (it->ifa_addr->sa_family == AF_INET6 || it->ifa_addr->sa_family == AF_INET)) {
                found.push_back(FromSockAddr(it->ifa_addr));
            }
        }
        // The list is freed before Add runs, so nothing in the table points into it.
        freeifaddrs(list);
        for (const TUdpAddress& a : found) {
            Table.Add(a);
        }
        Table.Filled.store(true, std::memory_order_release);
        return true;
    }

    bool IsLocalAddress(const TUdpAddress& peer) noexcept {
        if (peer.IsIPv4()) {
            for (ui32 word : Table.IPv4) {
                if (word == peer.IPv4Word()) {
                    return true;
                }
            }
            return false;
        }
        for (const TUdpAddress& a : Table.IPv6) {
            // Scope and port are not compared.
            if (a.Prefix == peer.Prefix && a.InterfaceId == peer.InterfaceId) {
                return true;
            }
        }
        return false;
    }

    bool MatchLocalTerm(ui32 partial, ui32 stored, const void* sourceBytes16) noexcept {
        ui64 prefix;
        ui32 w2;
        memcpy(&prefix, sourceBytes16, 8);
        memcpy(&w2, static_cast<const char*>(sourceBytes16) + 8, 4);
        // A source counts as IPv6 unless it is IPv4-mapped; mapped sources are checked against the
        // IPv4 words.
        const bool v6 = prefix != 0 || w2 != 0xffff0000u;
        std::atomic<ui32>& cached = v6 ? Table.CachedIPv6 : Table.CachedIPv4;
        // Fast path: one addition and compare when the same local address keeps matching.
        if (partial + cached.load(std::memory_order_relaxed) == stored) {
            return true;
        }
        for (ui32 term : v6 ? Table.IPv6Terms : Table.IPv4) {
            if (partial + term == stored) {
                cached.store(term, std::memory_order_relaxed);
                return true;
            }
        }
        return false;
    }

    namespace NPrivate {
        void SetLocalAddresses(const TVector<TUdpAddress>& addresses) {
            TSpinLockGuard guard(Table.FillLock);
            Table.IPv4.clear();
            Table.IPv6Terms.clear();
            Table.IPv6.clear();
            // Caches are reset so no term from before the replacement is tried.
            Table.CachedIPv4 = 0;
            Table.CachedIPv6 = 0;
            for (const TUdpAddress& a : addresses) {
                Table.Add(a);
            }
            Table.Filled.store(true, std::memory_order_release);
        }
    }  // namespace NPrivate
}  // namespace NPakrel
