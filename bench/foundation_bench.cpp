// Random numbers and hash map lookups of the foundation library against the
// standard library's counterparts on the same work. Read the ratio of each
// pair of times off one run:
//   NextRandom64 / Mt19937_64: the per-thread generator against a local std::mt19937_64;
//   HashMapFind / UnorderedMapFind: finds of TString keys (all hits, then all misses).

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <unordered_map>

#include "util/generic/hash.h"
#include "util/generic/vector.h"
#include "util/random/random.h"

namespace {
    void NextRandom64(benchmark::State& state) {
        for (auto _ : state) {
            benchmark::DoNotOptimize(::NextRandom64());
        }
    }
    BENCHMARK(NextRandom64);

    void Mt19937_64(benchmark::State& state) {
        std::mt19937_64 gen;
        for (auto _ : state) {
            benchmark::DoNotOptimize(gen());
        }
    }
    BENCHMARK(Mt19937_64);

    // Keys like those of a header table or a DNS cache: 8 to 40 bytes.
    TVector<TString> MakeKeys(size_t count, const char* prefix) {
        std::mt19937 gen(42);
        TVector<TString> keys;
        for (size_t i = 0; i < count; ++i) {
            std::string key = prefix + std::to_string(i) + "-";
            key.append(gen() % 32, static_cast<char>('a' + gen() % 26));
            keys.emplace_back(key.c_str());
        }
        return keys;
    }

    struct TStdHash {
        size_t operator()(const TString& key) const noexcept { return THash<TString>()(key); }
    };

    template <typename TMap>
    void FindKeys(benchmark::State& state) {
        const size_t count = static_cast<size_t>(state.range(0));
        const TVector<TString> keys = MakeKeys(count, "host-");
        const TVector<TString> missing = MakeKeys(count, "miss-");
        TMap map;
        for (size_t i = 0; i < count; ++i) {
            map.emplace(keys[i], static_cast<int>(i));
        }
        for (auto _ : state) {
            for (const TString& key : keys) {
                benchmark::DoNotOptimize(map.find(key));
            }
            for (const TString& key : missing) {
                benchmark::DoNotOptimize(map.find(key));
            }
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * count));
    }

    // Both hash with CityHash64, so only the tables differ.
    void HashMapFind(benchmark::State& state) {
        FindKeys<THashMap<TString, int>>(state);
    }
    BENCHMARK(HashMapFind)->Arg(64)->Arg(4096)->Arg(262144);

    void UnorderedMapFind(benchmark::State& state) {
        FindKeys<std::unordered_map<TString, int, TStdHash>>(state);
    }
    BENCHMARK(UnorderedMapFind)->Arg(64)->Arg(4096)->Arg(262144);
}  // namespace

BENCHMARK_MAIN();
