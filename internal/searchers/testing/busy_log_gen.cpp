// busy_log_gen SEED BYTES [FILE]: writes NSearchersTesting::BusyLog(SEED,
// BYTES) to FILE, or to standard output without one, so that benchmarks in
// other languages search the very text that the C++ benchmark searches.
// BYTES may end in "K" or "M" (KiB, MiB). The number of planted secrets goes
// to standard error.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/searchers/testing/busy_log.h"

namespace {
    bool ParseNumber(const char* text, unsigned long long& value, bool allowSuffix) {
        char* end = nullptr;
        errno = 0;
        value = strtoull(text, &end, 10);
        if (errno != 0 || end == text || text[0] == '-') {
            return false;
        }
        if (allowSuffix && (*end == 'K' || *end == 'M')) {
            const unsigned shift = *end == 'K' ? 10 : 20;
            if (value > (~0ull >> shift)) {
                return false;
            }
            value <<= shift;
            ++end;
        }
        return *end == '\0';
    }
}  // namespace

int main(int argc, char** argv) {
    unsigned long long seed = 0;
    unsigned long long bytes = 0;
    if (argc < 3 || argc > 4 || !ParseNumber(argv[1], seed, false) || !ParseNumber(argv[2], bytes, true) ||
        bytes > (4ull << 30)) {
        fprintf(stderr, "usage: %s SEED BYTES[K|M] [FILE]   (at most 4 GiB)\n", argv[0]);
        return 2;
    }
    size_t planted = 0;
    const TString text = NSearchersTesting::BusyLog(seed, static_cast<size_t>(bytes), &planted);
    FILE* out = argc == 4 ? fopen(argv[3], "wb") : stdout;
    if (!out) {
        fprintf(stderr, "%s: %s\n", argv[3], strerror(errno));
        return 1;
    }
    const bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
    if (fclose(out) != 0 || !written) {
        fprintf(stderr, "busy_log_gen: write failed: %s\n", strerror(errno));
        return 1;
    }
    fprintf(stderr, "%zu bytes, %zu secrets\n", text.size(), planted);
    return 0;
}
