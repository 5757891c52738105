// Speed of the search engine: bytes per second of a bare pass of the store's
// pattern set, of TSearchersStore::Search and of the straightforward engine
// (one FindAndConsume scan of the whole text per matched expression) over the
// same texts, so that their ratios can be read off one run.
//
// text=0: 16 MiB of log lines with a secret of some kind every ~10 KiB;
// text=1: 4 MiB with a secret on every line; text=2 and 3: one 200-byte log
// line with and without a secret; text=4 to 7: 1 MiB adversarial texts (long
// word runs, near misses of every token's start, a long base64 run, "A"
// repeated), each ending in a secret of every kind; text=8: the 16 MiB busy
// log of the last table.
//
// After the benchmarks, a table of the texts built to make per-place anchored
// attempts grow with the square of the length (the session cookie's shapes)
// at 100 KB, 800 KB and 6.4 MB: the time of the store's search and of the
// straightforward engine at each size, and the ratio of each size's time to
// the last one's (8 for work that grows linearly with the text).
// `--benchmark_filter=none` prints the tables alone.
//
// Last, the busy logs (Java stack traces, JSON request lines, URLs, cookies,
// many near misses, ~100 secrets per MiB; NSearchersTesting::BusyLog with
// seed 1) of 1, 16, 64 and 256 MiB and text=0 (the quiet log): MB/s of the
// bare set pass, of Search over the same bytes cut into 1 MiB pieces, and of
// Search over the whole text, by the best processor time of rounds that
// rotate which goes first, and the ratios of the whole search to each. Every
// run starts with the text flushed from the caches, so that each piece comes
// cold from memory and only the passes after the first over it find it in
// the cache.
// `--busy` prints this table alone; `--no-tables` at the end of the command
// line leaves both tables out.

#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bench/side_by_side.h"
#include "internal/searchers/testing/busy_log.h"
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
            all.push_back(NSearchersTesting::BusyLog(1, 16 << 20));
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

namespace {
    // The best of a few runs, in milliseconds.
    template <typename TRun>
    double BestMilliseconds(TRun run) {
        double best = 1e300;
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(run());
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            best = std::min(best, took.count());
        }
        return best;
    }

    void PrintScaling() {
        const TSearchersStore& store = *SearchersStoreInstance();
        const size_t sizes[] = {100'000, 800'000, 6'400'000};
        printf("\n%-16s %9s %12s %8s %16s %8s\n", "shape", "bytes", "search ms", "ratio", "straightfwd ms", "ratio");
        for (const NSearchersTesting::TRepeatedShape& shape : NSearchersTesting::RepeatedShapes()) {
            if (!shape.Name.StartsWith("session-")) {
                continue;
            }
            double lastSearch = 0;
            double lastReference = 0;
            for (size_t bytes : sizes) {
                const TString text = NSearchersTesting::Repeated(shape, bytes);
                const double search = BestMilliseconds([&] { return store.Search(text); });
                const double reference =
                    BestMilliseconds([&] { return NSearchersTesting::ReferenceSearch(store, text); });
                printf("%-16s %9zu %12.2f %8.2f %16.2f %8.2f\n", shape.Name.c_str(), text.size(), search,
                       lastSearch > 0 ? search / lastSearch : 0.0, reference,
                       lastReference > 0 ? reference / lastReference : 0.0);
                lastSearch = search;
                lastReference = reference;
            }
        }
    }
}  // namespace

namespace {
    // Every byte of the text out of every cache.
    void Flush(TStringBuf text) {
        constexpr size_t Line = 64;
        for (size_t at = 0; at < text.size(); at += Line) {
            _mm_clflush(text.data() + at);
        }
        if (!text.empty()) {
            _mm_clflush(text.data() + text.size() - 1);
        }
        _mm_mfence();
    }

    void PrintBusyLogs() {
        const TSearchersStore& store = *SearchersStoreInstance();
        const RE2::Set& set = store.Set();
        constexpr size_t Piece = 1 << 20;
        printf("\n%-6s %6s %9s %10s %11s %11s %13s %16s\n", "text", "MiB", "findings", "set MB/s", "pieces MB/s",
               "Search MB/s", "Search / set", "Search / pieces");
        struct TCase {
            TString Name;
            TString Text;
            int Rounds;
        };
        TVector<TCase> cases;
        for (size_t mib : {1, 16, 64, 256}) {
            // Fewer rounds of the long texts keep the run short.
            cases.push_back({"busy", NSearchersTesting::BusyLog(1, mib << 20), mib >= 256 ? 6 : mib >= 64 ? 8 : 12});
        }
        cases.push_back({"quiet", Texts()[0], 12});
        for (const TCase& c : cases) {
            const TStringBuf text = c.Text;
            std::vector<int> matches;
            size_t findings = 0;
            const std::vector<double> best = NBench::BestOfRotating(
                {
                    [&] { findings = store.Search(text).size(); },
                    [&] {
                        for (size_t from = 0; from < text.size(); from += Piece) {
                            benchmark::DoNotOptimize(store.Search(text.substr(from, Piece)));
                        }
                    },
                    [&] {
                        matches.clear();
                        benchmark::DoNotOptimize(TSearchersStore::RunSetPass(set, text, &matches));
                    },
                },
                c.Rounds, [&] { Flush(text); });
            const double whole = best[0];
            const double pieces = best[1];
            const double setPass = best[2];
            const double mb = static_cast<double>(text.size()) / 1e6;
            printf("%-6s %6.1f %9zu %10.0f %11.0f %11.0f %12.2fx %15.2fx\n", c.Name.c_str(),
                   static_cast<double>(text.size()) / (1 << 20), findings, mb / setPass, mb / pieces, mb / whole,
                   setPass / whole, pieces / whole);
        }
        printf("targets: Search / set at least 1.5x on the busy logs and 4x on the quiet one; "
               "Search / pieces at least 0.95x\n");
    }
}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--busy") == 0) {
        PrintBusyLogs();
        return 0;
    }
    bool tables = true;
    if (argc >= 2 && strcmp(argv[argc - 1], "--no-tables") == 0) {
        tables = false;
        --argc;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (tables) {
        PrintScaling();
        PrintBusyLogs();
    }
    return 0;
}
