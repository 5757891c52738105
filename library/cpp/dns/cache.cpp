/*
 * Caches resolved addresses per host text and port in two levels: a per-thread map of pointers in
 * front of a process-wide map guarded by a read-write lock. A miss in both resolves without
 * holding the lock, then stores the result unless another thread stored the same key first.
 * Entries are never removed, so every returned pointer stays valid until exit and is shared by all
 * threads. Each stored entry gets an id from NewAddressId.
 */
#include "library/cpp/dns/cache.h"

#include <atomic>

#include "library/cpp/dns/thread.h"
#include "util/digest/city.h"
#include "util/generic/hash.h"
#include "util/generic/ptr.h"
#include "util/generic/singleton.h"
#include "util/system/rwlock.h"
#include "util/system/tls.h"

namespace NDns {
    // Relaxed order is enough: the counter only has to hand out distinct values, starting from 0.
    ui64 NewAddressId() noexcept {
        static std::atomic<ui64> next{0};
        return next.fetch_add(1, std::memory_order_relaxed);
    }

    namespace {
        // A cache key views the host text of the entry it leads to.
        struct TKey {
            // Must view text that lives as long as the map entry, so stored keys are built from
            // the entry's own Host, not from the request.
            TStringBuf Host;
            ui16 Port;

            bool operator==(const TKey& other) const noexcept { return Port == other.Port && Host == other.Host; }
        };

        struct TKeyHash {
            size_t operator()(const TKey& key) const noexcept {
                // The port is XORed into the hash of the host text.
                return CityHash64(key.Host.data(), key.Host.size()) ^ key.Port;
            }
        };

        // The process-wide cache; entries are never removed before exit.
        class TGlobalCachedDns {
        public:
            const TDnsCacheEntry* Resolve(const TResolveRequest& request, EResolveMethod method) {
                {
                    TReadGuard guard(Lock_);
                    // Lookups use the request's text as given, so "[::1]" and "::1" are separate
                    // keys.
                    const auto found = Entries_.find(TKey{request.Host, request.Port});
                    if (found != Entries_.end()) {
                        return found->second.get();
                    }
                }

                // No lock while resolving: one slow name does not hold up the others.
                TString host(request.Host);
                // For resolving only, the first and last characters are dropped when the text
                // starts with '[': "[::1]" becomes "::1"; the entry and its key keep the original
                // text.
                if (host.size() > 2 && host[0] == '[') {
                    host = host.substr(1, host.size() - 2);
                }
                // If resolving throws, the exception leaves before the lock is taken and nothing
                // is cached. Id 0 is replaced once the entry is stored.
                auto entry = MakeHolder<TDnsCacheEntry>(TDnsCacheEntry{
                    TString(request.Host),
                    method == EResolveMethod::CallingThread ? TNetworkAddress(host, request.Port)
                                                            : ResolveInResolverThread(host, request.Port),
                    0,
                });

                TWriteGuard guard(Lock_);
                // Views the entry's own Host, whose buffer stays put when the holder moves into
                // the map.
                const TKey key{entry->Host, request.Port};
                const auto found = Entries_.find(key);
                if (found != Entries_.end()) {
                    // Another thread resolved the same key meanwhile: its answer stays.
                    return found->second.get();
                }
                // Only stored entries take an id; an answer discarded above uses none.
                entry->Id = NewAddressId();
                const TDnsCacheEntry* stored = entry.get();
                Entries_.emplace(key, std::move(entry));
                return stored;
            }

        private:
            TRWLock Lock_;
            THashMap<TKey, THolder<TDnsCacheEntry>, TKeyHash> Entries_;
        };

        constexpr ui64 GlobalCachePriority = 65530;

        // One thread's view of the cache; only its own thread touches it.
        class TThreadedDns {
        public:
            const TDnsCacheEntry* Resolve(const TResolveRequest& request, EResolveMethod method) {
                const TKey key{request.Host, request.Port};
                const auto found = Entries_.find(key);
                if (found != Entries_.end()) {
                    // A hit in the thread's own map needs no lock.
                    return found->second;
                }
                const TDnsCacheEntry* entry = Singleton<TGlobalCachedDns, GlobalCachePriority>()->Resolve(request, method);
                // The key views the global entry's Host, which lives until exit.
                Entries_.emplace(TKey{entry->Host, request.Port}, entry);
                return entry;
            }

        private:
            THashMap<TKey, const TDnsCacheEntry*, TKeyHash> Entries_;
        };

        const TDnsCacheEntry* Resolve(const TResolveRequest& request, EResolveMethod method) {
            // Null only once per-thread storage is gone at exit.
            if (TThreadedDns* local = NTls::TValue<TThreadedDns, DefaultSingletonPriority>::ForThisThread()) {
                return local->Resolve(request, method);
            }
            // Without per-thread storage every call goes straight to the process-wide cache.
            return Singleton<TGlobalCachedDns, GlobalCachePriority>()->Resolve(request, method);
        }
    }  // namespace
}  // namespace NDns

const TDnsCacheEntry* ResolveCached(const NDns::TResolveRequest& request) {
    // Resolves in the calling thread on a miss; the variant below uses ResolveInResolverThread
    // instead.
    return NDns::Resolve(request, NDns::EResolveMethod::CallingThread);
}

const TDnsCacheEntry* ResolveCachedViaResolverThread(const NDns::TResolveRequest& request) {
    return NDns::Resolve(request, NDns::EResolveMethod::ResolverThread);
}
