#pragma once

// Small address helpers the transports share.
//
//   THolder<NAddr::IRemoteAddr> peer = KivUtils::PeerAddress(fd);
//   TString host = KivUtils::RemoteHostText(*peer);   // "10.0.0.1" or "[::1]"

#include "util/generic/hash.h"
#include "util/generic/ptr.h"
#include "util/generic/string.h"
#include "util/network/address.h"

namespace KivUtils {
    // The peer's host without port: dotted IPv4 text, IPv6 text in brackets,
    // and empty for any other family.
    TString RemoteHostText(const NAddr::IRemoteAddr& addr);

    // The peer address of a connected socket; throws TSystemError
    // "getpeername() failed".
    THolder<NAddr::IRemoteAddr> PeerAddress(int fd);

    // The entry of `table` under `key`; null when there is none.
    template <typename TValue, typename THasher, typename TEqual>
    const typename THashMap<TString, TValue, THasher, TEqual>::value_type*
    FindByName(const THashMap<TString, TValue, THasher, TEqual>& table, const TString& key) {
        const auto found = table.find(key);
        return found == table.end() ? nullptr : &*found;
    }
}  // namespace KivUtils
