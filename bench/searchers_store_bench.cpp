// Speed of the search engine: bytes per second of TSearchersStore::Search and
// of a bare pass of its pattern set over the same texts, so that the ratio of
// the two can be read off one run.

#include <benchmark/benchmark.h>

#include "internal/searchers/testing/corpus.h"
#include "internal/searchers_store/searchers_store.h"

namespace {
    enum ETextKind {
        LogEvery10KiB,
        SecretEveryLine,
        ShortLineWithSecret,
        ShortLineWithout,
    };

    const TString& Text(ETextKind kind) {
        static const TString texts[] = {
            NSearchersTesting::LogLikeText(16 << 20, 10 << 10),
            NSearchersTesting::SecretOnEveryLine(4 << 20),
            NSearchersTesting::ShortLogLine(true),
            NSearchersTesting::ShortLogLine(false),
        };
        return texts[kind];
    }

    void Search(benchmark::State& state) {
        const TString& text = Text(static_cast<ETextKind>(state.range(0)));
        const TSearchersStore& store = *SearchersStoreInstance();
        for (auto _ : state) {
            benchmark::DoNotOptimize(store.Search(text));
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    }

    void SetPass(benchmark::State& state) {
        const TString& text = Text(static_cast<ETextKind>(state.range(0)));
        const TSearchersStore& store = *SearchersStoreInstance();
        std::vector<int> matches;
        for (auto _ : state) {
            matches.clear();
            benchmark::DoNotOptimize(TSearchersStore::RunSetPass(store.Set(), text, &matches));
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    }

    void TextKinds(benchmark::internal::Benchmark* bench) {
        bench->ArgName("text");
        for (int kind : {LogEvery10KiB, SecretEveryLine, ShortLineWithSecret, ShortLineWithout}) {
            bench->Arg(kind);
        }
    }
}  // namespace

BENCHMARK(SetPass)->Apply(TextKinds);
BENCHMARK(Search)->Apply(TextKinds);

BENCHMARK_MAIN();
