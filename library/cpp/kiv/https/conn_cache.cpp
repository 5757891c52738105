/*
 * Keeps idle HTTPS connections, with their SSL objects, in per-key buckets of lock-free queues
 * that sit in 64 segments of doubling size, found from the key without a lock. Connect hands out a
 * usable cached connection or dials the entry's addresses under one deadline. Release queues a
 * connection back while the hard limit allows and may wake the purge thread. Active_ and Cached_
 * are shared counters: every move between a queue and a caller shifts one unit from one to the
 * other, so their sum is every connection the cache knows. The purge thread sleeps on Cond_ under
 * Lock_, and InPurge_ lets only one release wake it until Purge has returned.
 */
#include "library/cpp/kiv/https/conn_cache.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <mutex>
#include <string>

#include "library/cpp/coroutine/engine/network.h"
#include "library/cpp/kiv/http/conn_manager.h"
#include "library/cpp/kiv/https/stream.h"
#include "util/generic/hash.h"
#include "util/network/init.h"
#include "util/generic/singleton.h"

namespace NKiv::NHttps {
    namespace NConnCacheMath {
        // The plain HTTP client's arithmetic, counted over active and cached.
        bool PurgeWanted(ui64 active, ui64 cached, ui64 maxId, ui64 soft, ui64 hard) noexcept {
            // Nothing is done with an empty cache or a total within the soft limit; otherwise the
            // plain client's rule decides, with active plus cached standing in for its connection
            // count.
            return cached != 0 && active + cached > soft &&
                   NHttp::PurgeWanted(active + cached, cached, maxId, {soft, hard});
        }

        ui64 PurgeShare(ui64 active, ui64 cached, ui64 soft) noexcept {
            return NHttp::PurgeShare(active + cached, soft, cached);
        }

        TBucketPurge PurgeBucket(ui64 n, ui64 share) noexcept {
            // A probe is planned only for a bucket of exactly one connection and a share under
            // 256, 256 being the whole bucket in 256ths.
            return {NHttp::PurgeCount(n, share), n == 1 && share < 256};
        }
    }  // namespace NConnCacheMath

    namespace {
        // In microseconds, the unit of DeadlineAfter and NowMicroSeconds: 10,000,000 is ten
        // seconds.
        constexpr ui64 ConnectTimeout = 10000000;

        // Keys of (address id, client identity) pairs; few, made once each.
        std::mutex KeysLock;
        THashMap<TString, ui64>* Keys = nullptr;

        // Peeks one byte without waiting or consuming: data waiting (n > 0) or nothing yet
        // (EAGAIN) means the socket is open; 0 is the peer's orderly close and any other error
        // counts as dead.
        bool SocketAlive(int fd) noexcept {
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        }
    }  // namespace

    bool ConnectionUsable(int fd, SSL* ssl) noexcept {
        if (!SocketAlive(fd)) {
            return false;
        }
        if (!ssl) {
            return true;
        }
        // The BIO is the plain non-blocking socket BIO here: the peek never waits.
        // It takes in a session ticket; application data nobody asked for
        // would begin the next answer, and a close_notify ends the connection.
        char byte;
        // On the non-blocking BIO a peek with no application data fails with a want-read, so only
        // r < 0 means idle; r > 0 is stray data and r == 0 a closed session.
        const int r = SSL_peek(ssl, &byte, 1);
        // The failed peek leaves entries in the thread's error queue, which a later TSslException
        // would otherwise print as its own.
        ERR_clear_error();
        return r < 0 && !(SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN);
    }

    TConnCache::TConnection::TConnection(TConnCache* owner, TSocketHandle socket, const TDnsCacheEntry* entry,
                                         ui64 key) noexcept
        : Owner(owner), Socket(std::move(socket)), Entry(entry), Key(key) {
        // A connection is active from birth; the destructor takes the unit back, so code that
        // deletes a cached one raises Active_ first.
        Owner->Active_.fetch_add(1);
    }

    TConnCache::TConnection::~TConnection() {
        // close_notify is written only over an open socket whose peer has not gone; the socket is
        // closed before SSL_free, which accepts a null Ssl.
        if (Ssl && !Socket.Closed() && SocketAlive(Socket)) {
            ShutdownOverSocket(Ssl, Socket);
        }
        Owner->Active_.fetch_sub(1);
        Socket.Close();
        SSL_free(Ssl);
    }

    TConnCache::TConnCache(ui64 soft, ui64 hard) : Soft_(soft), Hard_(hard) {
        // The thread runs DoExecute on this object until the destructor sets Shutdown_.
        Thread_.reset(SystemThreadFactoryInstance()->Create());
        Thread_->Run(this);
    }

    TConnCache::~TConnCache() {
        {
            TMutexGuard guard(Lock_);
            Shutdown_ = true;
            Cond_.Signal();
        }
        // Joined before CloseAll, so no purge is dequeuing while the queues are emptied and the
        // segments freed.
        Thread_->Join();
        Thread_.reset();
        CloseAll();
        for (auto& segment : Segments_) {
            delete[] segment.load();
        }
    }

    TConnCache* TConnCache::Instance() {
        return Singleton<TConnCache>();
    }

    // Without an identity the key is the entry's own id. With one, the text "id/identity" (say
    // "7/c" for id 7) gets a new id on its first call, and every later call with the same pair
    // returns that same id.
    ui64 TConnCache::CacheKey(const TDnsCacheEntry* entry, TStringBuf identity) {
        if (identity.empty()) {
            return entry->Id;
        }
        std::lock_guard guard(KeysLock);
        if (!Keys) {
            Keys = new THashMap<TString, ui64>();  // lives as long as the process
        }
        const auto [it, added] = Keys->emplace(TString(std::to_string(entry->Id)) + "/" + identity, 0);
        if (added) {
            it->second = NDns::NewAddressId();
        }
        return it->second;
    }

    TConnCache::TBucket* TConnCache::Bucket(ui64 key) {
        // Key k+1 picks segment floor(log2(k+1)), which holds 2^k buckets. Key 0 is segment 0,
        // position 0; key 5 gives 6, bit width 3, segment 2 (keys 3 to 6), position 6 - 4 = 2.
        const ui64 k = static_cast<ui64>(std::bit_width(key + 1) - 1);
        const ui64 position = key + 1 - (ui64(1) << k);
        TBucket* segment = Segments_[k].load(std::memory_order_acquire);
        if (!segment) {
            // Several threads may allocate the same segment; one compare-exchange wins, and each
            // loser, having got the winner's pointer in segment, frees its own array.
            auto* made = new TBucket[ui64(1) << k];
            if (Segments_[k].compare_exchange_strong(segment, made, std::memory_order_acq_rel)) {
                segment = made;
            } else {
                delete[] made;
            }
        }
        return segment + position;
    }

    void TConnCache::Enqueue(TBucket* bucket, THolder<TConnection> connection) {
        // The queue now owns the raw pointer; the moves between counters keep the sum unchanged.
        bucket->Queue.Enqueue(connection.release());
        bucket->Count.fetch_add(1);
        Cached_.fetch_add(1);
        Active_.fetch_sub(1);
    }

    THolder<TConnCache::TConnection> TConnCache::TakeUsable(TBucket* bucket) {
        TConnection* raw = nullptr;
        // Each dequeued connection is counted active before the check, so a dead one is balanced
        // by its destructor when the holder goes out of scope.
        while (bucket->Queue.Dequeue(&raw)) {
            bucket->Count.fetch_sub(1);
            Active_.fetch_add(1);
            Cached_.fetch_sub(1);
            THolder<TConnection> connection(raw);
            if (ConnectionUsable(connection->Socket, connection->Ssl)) {
                connection->Reused = true;
                return connection;
            }
        }
        return nullptr;
    }

    THolder<TConnCache::TConnection> TConnCache::Connect(TCont* cont, const TString& addr, const TDnsCacheEntry* entry,
                                                         ui64 key, THolder<TResponseError>* error, bool fresh) {
        const auto fail = [&](TString text) {
            if (error) {
                *error = MakeHolder<TResponseError>();
                (*error)->Text = std::move(text);
            }
            return nullptr;
        };
        // The check comes before the cache is looked at, so at the limit Connect fails even when a
        // cached connection waits.
        if (Active_.load() + Cached_.load() > Hard_) {
            return fail("kiv::https output connections limit reached");
        }
        TBucket* bucket = Bucket(key);
        if (auto cached = fresh ? nullptr : TakeUsable(bucket)) {
            return cached;
        }
        // Without a coroutine nothing can be dialled; only a cached connection could have been
        // served.
        if (!cont) {
            return fail("directo connection failed");
        }
        const ui64 deadline = DeadlineAfter(ConnectTimeout);
        // Every address of the name in turn, all within the one deadline.
        for (const addrinfo* ai = entry->Addr.Info(); ai; ai = ai->ai_next) {
            TSocketHandle socket;
            // The socket is connected but carries no TLS yet: Ssl stays null.
            const int status = ContConnectD(cont, socket, *ai, deadline);
            if (status == 0) {
                SetSocketOption(socket, IPPROTO_TCP, TCP_NODELAY, 1, "tcp no delay");
                return MakeHolder<TConnection>(this, std::move(socket), entry, key);
            }
            // A cancelled coroutine or a spent deadline ends the walk; any other failure moves on
            // to the next address.
            if (status == ECANCELED || NowMicroSeconds() >= deadline) {
                break;
            }
            // Another request may have given a connection back meanwhile.
            if (auto cached = fresh ? nullptr : TakeUsable(bucket)) {
                return cached;
            }
        }
        return fail("can not connect to " + addr);
    }

    void TConnCache::Release(THolder<TConnection>& connection) {
        if (Active_.load() + Cached_.load() <= Hard_) {
            // MaxId_ is raised to the key so Purge's sweep reaches it; a failed weak exchange
            // reloads max, and the loop ends once max is at least the key.
            ui64 max = MaxId_.load();
            while (connection->Key > max && !MaxId_.compare_exchange_weak(max, connection->Key)) {
            }
            TBucket* bucket = Bucket(connection->Key);
            Enqueue(bucket, std::move(connection));
        }
        const ui64 active = Active_.load();
        const ui64 cached = Cached_.load();
        // Most releases end here without touching InPurge_.
        if (cached == 0 || active + cached <= Soft_) {
            return;
        }
        ui64 idle = 0;
        // Claims the purge from 0 to 1; a release that loses returns, while the winner either
        // wakes the thread, which clears InPurge_ after Purge, or clears it itself.
        if (!InPurge_.compare_exchange_strong(idle, 1)) {
            return;
        }
        if (NConnCacheMath::PurgeWanted(active, cached, MaxId_.load(), Soft_, Hard_)) {
            TMutexGuard guard(Lock_);
            Wake_ = true;
            Cond_.Signal();
            return;
        }
        InPurge_.store(0);
    }

    void TConnCache::DoExecute() {
        for (;;) {
            {
                TMutexGuard guard(Lock_);
                // Looping guards against spurious wakeups, and shutdown wins over a pending wake.
                while (!Shutdown_ && !Wake_) {
                    Cond_.WaitD(Lock_, TCondVar::NoDeadline);
                }
                if (Shutdown_) {
                    return;
                }
                Wake_ = false;
            }
            Purge();
            // Cleared only after the sweep, so releases during a purge cannot queue another.
            InPurge_.store(0);
        }
    }

    void TConnCache::Purge() {
        // The share comes from the counts at the start and holds for the whole sweep.
        const ui64 share = NConnCacheMath::PurgeShare(Active_.load(), Cached_.load(), Soft_);
        const ui64 maxId = MaxId_.load();
        // Every key up to MaxId_ is visited, and Bucket allocates the segments of keys that never
        // held a connection.
        for (ui64 key = 0; key <= maxId; ++key) {
            {
                // Checked per key so the destructor's Join does not wait for a full sweep.
                TMutexGuard guard(Lock_);
                if (Shutdown_) {
                    return;
                }
            }
            TBucket* bucket = Bucket(key);
            // Count may lag the queue, so the loop below also stops when Dequeue finds nothing.
            const auto plan = NConnCacheMath::PurgeBucket(bucket->Count.load(), share);
            TConnection* raw = nullptr;
            for (ui64 i = 0; i < plan.Close && bucket->Queue.Dequeue(&raw); ++i) {
                bucket->Count.fetch_sub(1);
                // Raised before delete because the destructor lowers Active_.
                Active_.fetch_add(1);
                Cached_.fetch_sub(1);
                delete raw;
            }
            // The lone connection is checked and, when still usable, goes back to the tail of its
            // queue; otherwise the holder closes it.
            if (plan.Probe && bucket->Queue.Dequeue(&raw)) {
                bucket->Count.fetch_sub(1);
                Active_.fetch_add(1);
                Cached_.fetch_sub(1);
                THolder<TConnection> connection(raw);
                if (ConnectionUsable(connection->Socket, connection->Ssl)) {
                    Enqueue(bucket, std::move(connection));
                }
            }
        }
    }

    void TConnCache::CloseAll() noexcept {
        // Segment k holds 2^k buckets; segments never reached through Bucket are null.
        for (ui64 k = 0; k < 64; ++k) {
            TBucket* segment = Segments_[k].load();
            if (!segment) {
                continue;
            }
            for (ui64 i = 0; i < (ui64(1) << k); ++i) {
                TConnection* raw = nullptr;
                while (segment[i].Queue.Dequeue(&raw)) {
                    segment[i].Count.fetch_sub(1);
                    Active_.fetch_add(1);
                    Cached_.fetch_sub(1);
                    delete raw;
                }
            }
        }
    }
}  // namespace NKiv::NHttps
