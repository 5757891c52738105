#pragma once

// The DNS cache: a host and port are resolved once per process and kept until
// exit. A thread looks in its own map first (no lock), then in the process-wide
// map (read lock); only a miss there calls the resolver.
//
//   const TDnsCacheEntry* entry = ResolveCached("localhost", 8080);
//   connect(fd, entry->Addr.Info()->ai_addr, entry->Addr.Info()->ai_addrlen);

#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/network/socket.h"
#include "util/system/types.h"

namespace NDns {
    // A host and a port to resolve; the host text is only viewed.
    struct TResolveRequest {
        TStringBuf Host;
        ui16 Port = 0;
    };

    // How a miss is resolved.
    enum class EResolveMethod {
        CallingThread = 0,
        ResolverThread = 1,
    };

    // The next address id of the process. The cache numbers its entries with
    // it; other address records (unix socket paths) take theirs from it too,
    // so no two records share an id.
    ui64 NewAddressId() noexcept;
}  // namespace NDns

// One cached answer, owned by the process-wide cache.
struct TDnsCacheEntry {
    // The host text exactly as asked ("[::1]" keeps its brackets).
    TString Host;
    TNetworkAddress Addr;
    // Dense, in the order records were made (NDns::NewAddressId), from 0.
    ui64 Id = 0;
};

// Resolves in the calling thread on a miss. The entry stays valid until the
// cache is destroyed at exit. A failure throws TNetworkResolutionError and is
// not cached: the next call resolves again.
const TDnsCacheEntry* ResolveCached(const NDns::TResolveRequest& request);
inline const TDnsCacheEntry* ResolveCached(TStringBuf host, ui16 port) {
    return ResolveCached(NDns::TResolveRequest{host, port});
}

// The same, with a miss resolved by the one resolver thread while the caller waits.
const TDnsCacheEntry* ResolveCachedViaResolverThread(const NDns::TResolveRequest& request);
inline const TDnsCacheEntry* ResolveCachedViaResolverThread(TStringBuf host, ui16 port) {
    return ResolveCachedViaResolverThread(NDns::TResolveRequest{host, port});
}
