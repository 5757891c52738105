/*
 * Pins the calling thread to the CPUs of one package. A process-wide cache, guarded by one mutex,
 * maps each key to a CPU set that Fill builds once from per-CPU files under Root.
 * BindThreadToCpuPackage fills an entry on first use and applies the set only when it is usable.
 * SetCpuTopologyRoot changes Root and empties the cache, so later binds read the files again.
 * CachedCpuSet returns a cached usable set without filling.
 */
#include "library/cpp/pakrel/v6/cpu_binding.h"

#include <pthread.h>
#include <stdlib.h>

#include "util/generic/hash.h"
#include "util/network/init.h"
#include "util/stream/file.h"
#include "util/string/printf.h"
#include "util/system/file.h"
#include "util/system/mutex.h"

namespace NPakrel {
    namespace {
        struct TCpuSetEntry {
            cpu_set_t Set;
            bool Usable = false;
        };

        struct TCpuSetCache {
            TMutex Lock;
            THashMap<int, TCpuSetEntry> Sets;
            TString Root;

            TCpuSetCache() { NetworkInitInstance(); }
        };

        TCpuSetCache& Cache() {
            static TCpuSetCache cache;
            return cache;
        }

        // Made at load, before any worker thread exists.
        [[maybe_unused]] const TCpuSetCache& CacheAtLoad = Cache();

        void Fill(TCpuSetEntry& entry, int key, const TString& root) {
            CPU_ZERO(&entry.Set);
            // At most 128 CPUs are scanned. The scan stops at the first file that cannot be opened
            // or yields no line or an empty line, so CPUs after such a gap are not seen.
            for (int cpu = 0; cpu < 128; ++cpu) {
                TString line;
                try {
                    TFileInput in(root + CpuPackageIdPath(cpu), 8192);
                    if (!in.ReadLine(line)) {
                        break;
                    }
                } catch (const TFileError&) {
                    break;
                }
                // A trailing carriage return is dropped before the line is tested and parsed.
                if (!line.empty() && line.back() == '\r') {
                    line.resize(line.size() - 1);
                }
                if (line.empty()) {
                    break;
                }
                // Key k selects package k.
                if (strtol(line.c_str(), nullptr, 10) == key) {
                    CPU_SET(cpu, &entry.Set);
                    entry.Usable = true;
                }
            }
            // Key 0 with no matching CPU falls back to CPUs 0 through 5; any other key stays
            // unusable.
            if (!entry.Usable && key == 0) {
                for (int cpu = 0; cpu < 6; ++cpu) {
                    CPU_SET(cpu, &entry.Set);
                }
                entry.Usable = true;
            }
        }
    }  // namespace

    void BindThreadToCpuPackage(int key) {
        TCpuSetCache& cache = Cache();
        TMutexGuard guard(cache.Lock);
        auto it = cache.Sets.find(key);
        if (it == cache.Sets.end()) {
            // The entry stays cached even when unusable, so a key without CPUs is not read again
            // until the root changes.
            it = cache.Sets.insert(std::make_pair(key, TCpuSetEntry())).first;
            Fill(it->second, key, cache.Root);
        }
        if (it->second.Usable) {
            pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &it->second.Set);
        }
    }

    namespace NPrivate {
        void SetCpuTopologyRoot(const TString& root) {
            TCpuSetCache& cache = Cache();
            TMutexGuard guard(cache.Lock);
            cache.Root = root;
            cache.Sets.clear();
        }

        bool CachedCpuSet(int key, cpu_set_t* set) {
            TCpuSetCache& cache = Cache();
            TMutexGuard guard(cache.Lock);
            auto it = cache.Sets.find(key);
            if (it == cache.Sets.end() || !it->second.Usable) {
                return false;
            }
            *set = it->second.Set;
            return true;
        }
    }  // namespace NPrivate
}  // namespace NPakrel
