/*
 * Keeps a process-wide cache of idle outgoing HTTP connections, spread over buckets chosen by id,
 * and closes some of them on a background thread once the total connection count passes a soft
 * limit. Offer queues a connection in its id's bucket and raises MaxConnId_. CheckLimits lets only
 * one caller at a time, gated by InPurging_, decide through PurgeWanted whether to wake the
 * thread, and throws above the hard limit. The thread's Purge walks every bucket up to MaxConnId_,
 * closing a share of each bucket's idle entries and dropping entries already closed. Bucket arrays
 * are allocated lazily and freed only in the destructor, after the thread and executors have
 * stopped.
 */
#include "library/cpp/kiv/http/conn_manager.h"

#include <sys/prctl.h>

#include <algorithm>
#include <bit>
#include <ctime>

#include "library/cpp/kiv/http/client_conn.h"
#include "library/cpp/kiv/http/options.h"
#include "util/generic/exception.h"
#include "util/generic/singleton.h"

namespace NKiv::NHttp {
    namespace {
        // One segment per bit of the 64-bit bucket key.
        constexpr ui64 SegmentCount = 64;

        // Sleeps the whole time, also across signals.
        void SleepMilliseconds(long ms) noexcept {
            // tv_nsec must stay below one second, so ms must be under 1000.
            timespec left{0, ms * 1000000};
            // On interruption nanosleep writes the remaining time back into left, so the next call
            // sleeps only what is left.
            while (nanosleep(&left, &left) != 0) {
            }
        }

        // Closes an idle connection taken out of the cache; never throws.
        void CloseIdle(THttpConn& conn) noexcept {
            // The cache flag is cleared before the close so the connection no longer counts as
            // cached.
            conn.InCache = 0;
            if (conn.Closing.load() || conn.Closed.load()) {
                return;
            }
            try {
                conn.Close();
            } catch (...) {
            }
        }
    }  // namespace

    // Cached counts above a sixteenth of the id range, capped at 1024, are required. With limits
    // 40000/50000 and total 45000 of which 5000 are cached: active 40000 and range 10000 give q1 =
    // 40001*256/10001 = 1023, so a purge is wanted.
    bool PurgeWanted(ui64 total, ui64 cached, ui64 maxConnId, const TConnLimits& limits) noexcept {
        if (cached <= std::min<ui64>(maxConnId, 1024) / 16) {
            return false;
        }
        const ui64 active = total > cached ? total - cached : 0;
        const ui64 range = limits.Hard > limits.Soft ? limits.Hard - limits.Soft : 0;
        const ui64 q1 = (active + 1) * 256 / (range + 1);
        const ui64 q2 = (cached + 1) * 256 / (active + 1);
        return q1 + q2 >= 256;
    }

    // The result is the fraction to close, in 1/256 units, clamped to 8..256. For example, total
    // 41000, soft 40000 and cached 2000 give 1000*256/2001 = 127, about half.
    ui64 PurgeShare(ui64 total, ui64 soft, ui64 cached) noexcept {
        const ui64 over = total > soft ? total - soft : 0;
        const ui64 share = over * 256 / (cached + 1);
        return std::clamp<ui64>(share, 8, 256);
    }

    // A bucket of one is emptied only at share 256. From two entries up, at least one is closed:
    // n=3 with share 8 gives 24/256, which rounds up to 1.
    ui64 PurgeCount(ui64 n, ui64 share) noexcept {
        if (n == 0) {
            return 0;
        }
        if (n == 1) {
            return share / 256;
        }
        return n * share < 256 ? 1 : n * share / 256;
    }

    THttpConnManager* THttpConnManager::Instance() {
        return Singleton<THttpConnManager>();
    }

    THttpConnManager::THttpConnManager()
        : Executors_(MakeHolder<NAsio::TIOServiceExecutors>(std::max<ui64>(1, Http2Options.AsioThreads.load()))) {
        Thread_.reset(SystemThreadFactoryInstance()->Create());
        Thread_->Run(this);
        Limits = TConnLimits{40000, 50000};
    }

    THttpConnManager::~THttpConnManager() {
        {
            TMutexGuard guard(Mutex_);
            // Shutdown_ is set under the mutex so the thread cannot check it and then miss this
            // signal.
            Shutdown_.store(true, std::memory_order_release);
            CondVar_.Signal();
        }
        Thread_->Join();
        for (auto& segment : Cache_) {
            TConnQueue* buckets = segment.load(std::memory_order_acquire);
            if (!buckets) {
                continue;
            }
            // Segment s holds 2^s buckets.
            const size_t count = size_t(1) << (&segment - Cache_);
            for (size_t i = 0; i < count; ++i) {
                THttpConnRef conn;
                while (buckets[i].Dequeue(&conn)) {
                    CloseIdle(*conn);
                    conn.Reset();
                }
            }
        }
        // The loops end before the buckets go: the closes above complete on
        // them, and a closing connection sweeps its bucket.
        Executors_.reset();
        for (auto& segment : Cache_) {
            delete[] segment.exchange(nullptr);
        }
    }

    TConnQueue& THttpConnManager::Bucket(ui64 id) {
        // Id i lives in segment floor(log2(i + 1)), which holds 2^s buckets.
        const ui64 key = id + 1;
        // Id 5 gives key 6, which maps to segment 2 (keys 4..7) and index 2.
        const unsigned segment = key ? std::bit_width(key) - 1 : SegmentCount - 1;
        const ui64 index = key - (ui64(1) << segment);
        TConnQueue* buckets = Cache_[segment].load(std::memory_order_acquire);
        if (!buckets) {
            TConnQueue* fresh = new TConnQueue[size_t(1) << segment];
            // If two callers allocate at once, only one array is installed; the loser frees its
            // own copy.
            if (Cache_[segment].compare_exchange_strong(buckets, fresh, std::memory_order_acq_rel)) {
                buckets = fresh;
            } else {
                delete[] fresh;
            }
        }
        return buckets[index];
    }

    void THttpConnManager::CheckLimits() {
        const ui64 total = TotalConn.load();
        if (total <= Limits.Soft) {
            return;
        }
        ui64 idle = 0;
        // Only the caller that moves InPurging_ from 0 to 1 decides. The thread resets the flag
        // after purging; when no purge is wanted, the flag is reset here.
        if (InPurging_.compare_exchange_strong(idle, 1)) {
            if (PurgeWanted(total, CachedConn.load(), MaxConnId_.load(), Limits)) {
                TMutexGuard guard(Mutex_);
                CondVar_.Signal();
            } else {
                InPurging_.store(0);
            }
        }
        // The throw happens even after the purge has been signalled.
        if (total > Limits.Hard) {
            kthrow kexception() << "kiv::http2 output connections limit reached";
        }
    }

    bool THttpConnManager::Offer(const THttpConnRef& conn, ui64 id) {
        // A soft limit of 0 turns caching off.
        if (ShuttingDown() || TotalConn.load() > Limits.Hard || Limits.Soft == 0) {
            return false;
        }
        ui64 max = MaxConnId_.load();
        // Raises MaxConnId_ monotonically, so Purge's scan covers this id.
        while (max < id && !MaxConnId_.compare_exchange_weak(max, id)) {
        }
        conn->InCache = 1;
        Bucket(id).Enqueue(conn);
        CachedConn.fetch_add(1);
        return true;
    }

    void THttpConnManager::DoExecute() {
        prctl(PR_SET_NAME, "KivHttpConnMngr", 0, 0, 0);
        for (;;) {
            {
                TMutexGuard guard(Mutex_);
                if (Shutdown_.load(std::memory_order_acquire)) {
                    return;
                }
                // Waits with no deadline until CheckLimits or the destructor signals.
                CondVar_.WaitD(Mutex_, ~ui64(0));
            }
            if (Shutdown_.load(std::memory_order_acquire)) {
                return;
            }
            Purge();
            InPurging_.store(0);
        }
    }

    void THttpConnManager::Purge() {
        const ui64 share = PurgeShare(TotalConn.load(), Limits.Soft, CachedConn.load());
        const ui64 last = MaxConnId_.load();
        ui64 closes = 0;
        for (ui64 id = 0; id <= last && !Shutdown_.load(std::memory_order_acquire); ++id) {
            TConnQueue& bucket = Bucket(id);
            const ui64 k = PurgeCount(bucket.Count(), share);
            THttpConnRef conn;
            for (ui64 i = 0; i < k && bucket.Dequeue(&conn); ++i) {
                CloseIdle(*conn);
                conn.Reset();
                CachedConn.fetch_sub(1);
                ++closes;
            }
            // Swept drops count toward the batch, so a pause follows every 33 or more removals.
            closes += SweepClosed(bucket);
            if (closes > 32) {
                SleepMilliseconds(10);
                closes = 0;
            }
        }
    }

    ui64 THttpConnManager::SweepClosed(TConnQueue& bucket) {
        ui64 dropped = 0;
        // The count is snapshotted first, so each entry is visited at most once: open ones go back
        // to the tail and closed ones are dropped. The loop stops early if others have emptied the
        // bucket.
        for (size_t n = bucket.Count(); n > 0; --n) {
            THttpConnRef conn;
            if (!bucket.Dequeue(&conn)) {
                break;
            }
            if (conn->Closed.load()) {
                conn->InCache = 0;
                CachedConn.fetch_sub(1);
                ++dropped;
            } else {
                bucket.Enqueue(std::move(conn));
            }
        }
        return dropped;
    }
}  // namespace NKiv::NHttp
