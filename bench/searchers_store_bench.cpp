// Speed of the search engine: bytes per second of a bare pass of the store's
// pattern set, of TSearchersStore::Search and of the straightforward engine
// (one FindAndConsume scan of the whole text per matched expression) over the
// same texts, so that their ratios can be read off one run.
//
// text=0: 16 MiB of log lines with a secret of some kind every ~10 KiB;
// text=1: 4 MiB with a secret on every line; text=2 and 3: one 200-byte log
// line with and without a secret; text=4 to 7: 1 MiB adversarial texts (long
// word runs, near misses of every token's start, a long base64 run, "A"
// repeated), each ending in a secret of every kind.

#include <benchmark/benchmark.h>

#include "internal/searchers/testing/corpus.h"
#include "internal/searchers_store/searchers_store.h"
#include "internal/searchers_store/testing/reference.h"

namespace {
    const TVector<TString>& Texts() {
        static const TVector<TString> texts = [] {
            TVector<TString> all = {
                NSearchersTesting::LogLikeText(16 << 20, 10 << 10),
                NSearchersTesting::SecretOnEveryLine(4 << 20),
                NSearchersTesting::ShortLogLine(true),
                NSearchersTesting::ShortLogLine(false),
            };
            for (TString& text : NSearchersTesting::AdversarialTexts(1 << 20)) {
                all.push_back(std::move(text));
            }
            return all;
        }();
        return texts;
    }

    template <typename TRun>
    void RunOverText(benchmark::State& state, TRun run) {
        const TString& text = Texts()[static_cast<size_t>(state.range(0))];
        const TSearchersStore& store = *SearchersStoreInstance();
        for (auto _ : state) {
            run(store, text);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    }

    void SetPass(benchmark::State& state) {
        std::vector<int> matches;
        RunOverText(state, [&matches](const TSearchersStore& store, const TString& text) {
            matches.clear();
            benchmark::DoNotOptimize(TSearchersStore::RunSetPass(store.Set(), text, &matches));
        });
    }

    void Search(benchmark::State& state) {
        RunOverText(state, [](const TSearchersStore& store, const TString& text) {
            benchmark::DoNotOptimize(store.Search(text));
        });
    }

    void Straightforward(benchmark::State& state) {
        RunOverText(state, [](const TSearchersStore& store, const TString& text) {
            benchmark::DoNotOptimize(NSearchersTesting::ReferenceSearch(store, text));
        });
    }

    void TextKinds(benchmark::internal::Benchmark* bench) {
        bench->ArgName("text")->DenseRange(0, static_cast<int>(Texts().size()) - 1);
    }
}  // namespace

BENCHMARK(SetPass)->Apply(TextKinds);
BENCHMARK(Search)->Apply(TextKinds);
BENCHMARK(Straightforward)->Apply(TextKinds);

BENCHMARK_MAIN();
