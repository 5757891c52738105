#pragma once

// The HTTPS client's idle connections, kept with their SSL objects for the
// next request to the same address with the same client identity.
//
//   THolder<TConnCache::TConnection> conn = cache->Connect(cont, addr, entry, key, &error);
//   ... a request over it ...
//   cache->Release(conn);   // back for reuse, unless the cache is full
//
// Connections are keyed by a dense number: the DNS cache's address id for a
// request without a client certificate, else a number of its own for that
// address and certificate (CacheKey). Buckets of lock-free queues, in
// segments that double in size, are found by that key without a lock.

#include <atomic>

#include <openssl/ssl.h>

#include "library/cpp/dns/cache.h"
#include "library/cpp/kiv/message.h"
#include "library/cpp/lockfree/queue.h"
#include "util/generic/ptr.h"
#include "util/network/socket.h"
#include "util/system/condvar.h"
#include "util/system/mutex.h"
#include "util/thread/factory.h"

class TCont;

namespace NKiv::NHttps {
    // The arithmetic of the limits, apart so that it can be checked by itself.
    namespace NConnCacheMath {
        // Whether a release with these counts wakes the purge (before the
        // hard-limit check of the release itself).
        bool PurgeWanted(ui64 active, ui64 cached, ui64 maxId, ui64 soft, ui64 hard) noexcept;
        // The share of each bucket the purge closes, in 256ths: 8 to 256.
        ui64 PurgeShare(ui64 active, ui64 cached, ui64 soft) noexcept;
        // What the purge does to a bucket of n connections: how many it
        // closes, or (for a lone connection it keeps) that it only probes it.
        struct TBucketPurge {
            ui64 Close = 0;
            bool Probe = false;
        };
        TBucketPurge PurgeBucket(ui64 n, ui64 share) noexcept;
    }  // namespace NConnCacheMath

    class TConnCache: public IThreadFactory::IThreadAble {
    public:
        struct TConnection {
            TConnection(TConnCache* owner, TSocketHandle socket, const TDnsCacheEntry* entry, ui64 key) noexcept;
            TConnection(const TConnection&) = delete;
            TConnection& operator=(const TConnection&) = delete;
            // Sends close_notify when the peer is still there, closes the socket.
            ~TConnection();

            TConnCache* const Owner;
            // Kept between requests, its BIO a plain socket BIO; null before.
            SSL* Ssl = nullptr;
            TSocketHandle Socket;
            const TDnsCacheEntry* const Entry;
            const ui64 Key;
            // Taken from the cache rather than just connected.
            bool Reused = false;
        };

        // Starts the purge thread.
        explicit TConnCache(ui64 soft = 10000, ui64 hard = 15000);
        ~TConnCache() override;

        // The process-wide cache, made on first use and destroyed at exit.
        static TConnCache* Instance();

        // The key of `entry` for a client identity (the user information's
        // certificate and key; empty for none).
        static ui64 CacheKey(const TDnsCacheEntry* entry, TStringBuf identity);

        // A live cached connection of `key` (unless `fresh`), or a new one to
        // one of the entry's addresses, connected within 10 seconds. Without
        // one, sets *error (when given) and returns null: the limit, "directo
        // connection failed" without a coroutine, or "can not connect to " +
        // addr.
        THolder<TConnection> Connect(TCont* cont, const TString& addr, const TDnsCacheEntry* entry, ui64 key,
                                     THolder<TResponseError>* error, bool fresh = false);
        // Takes the connection in when the hard limit allows; otherwise it
        // stays with the caller.
        void Release(THolder<TConnection>& connection);
        // Closes every cached connection.
        void CloseAll() noexcept;

        ui64 Active() const noexcept { return Active_.load(); }
        ui64 Cached() const noexcept { return Cached_.load(); }
        // Counts connections as opened elsewhere, for tests of the limits.
        void AddActive(i64 delta) noexcept { Active_.fetch_add(static_cast<ui64>(delta)); }

    private:
        struct alignas(64) TBucket {
            TLockFreeQueue<TConnection*> Queue;
            std::atomic<ui64> Count{0};
        };

        void DoExecute() override;
        TBucket* Bucket(ui64 key);
        // A usable connection from the bucket, dropping dead ones on the way.
        THolder<TConnection> TakeUsable(TBucket* bucket);
        void Enqueue(TBucket* bucket, THolder<TConnection> connection);
        void Purge();

        const ui64 Soft_;
        const ui64 Hard_;
        std::atomic<ui64> Active_{0};
        std::atomic<ui64> Cached_{0};
        std::atomic<TBucket*> Segments_[64] = {};
        std::atomic<ui64> InPurge_{0};
        std::atomic<ui64> MaxId_{0};
        THolder<IThreadFactory::IThread> Thread_;
        TCondVar Cond_;
        TMutex Lock_;
        bool Shutdown_ = false;
        bool Wake_ = false;
    };

    // Whether a kept connection can carry another request: the socket is
    // open and the SSL object has neither a close_notify nor stray
    // application data waiting.
    bool ConnectionUsable(int fd, SSL* ssl) noexcept;
}  // namespace NKiv::NHttps
