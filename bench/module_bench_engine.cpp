// The C++ side of bench/module_bench.js: times the search engine on the very
// text that the Node benchmark hands to the module, one run per request, so
// that the two sides can take turns on a busy machine.
//
// Reads requests from standard input, one per line, and answers each with one
// line on standard output:
//   load PATH   ->  "BYTES"               (the text to search from now on)
//   search      ->  "MILLISECONDS COUNT"  (TSearchersStore::Search, its findings)
//   setpass     ->  "MILLISECONDS"        (the bare pass of the store's pattern set)
// A request that fails is answered with a line starting "error ".

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/searchers_store/searchers_store.h"

namespace {
    template <typename TRun>
    double Milliseconds(TRun run) {
        const auto start = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
}  // namespace

int main() {
    const TSearchersStore& store = *SearchersStoreInstance();
    TString text;
    std::vector<int> matches;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("load ", 0) == 0) {
            std::ifstream in(line.substr(5), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.good() && !in.eof()) {
                printf("error cannot read %s\n", line.c_str() + 5);
            } else {
                text = TString(bytes.data(), bytes.size());
                printf("%zu\n", text.size());
            }
        } else if (line == "search") {
            size_t count = 0;
            const double ms = Milliseconds([&] { count = store.Search(text).size(); });
            printf("%.3f %zu\n", ms, count);
        } else if (line == "setpass") {
            const double ms = Milliseconds([&] {
                matches.clear();
                TSearchersStore::RunSetPass(store.Set(), text, &matches);
            });
            printf("%.3f\n", ms);
        } else {
            printf("error unknown request %s\n", line.c_str());
        }
        fflush(stdout);
    }
    return 0;
}
