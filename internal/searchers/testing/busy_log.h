#pragma once

// A busy service log for benchmarks and tests: the text that real services
// write, where a secret searcher meets many places that look like the start
// of a token and only a few real ones.
//
//   size_t planted = 0;
//   TString log = NSearchersTesting::BusyLog(7, 16 << 20, &planted);
//
// The same seed and size give the same bytes on every machine, and the
// busy_log_gen program writes them for the Node benchmark.

#include "util/generic/string.h"
#include "util/system/types.h"

namespace NSearchersTesting {
    // About `bytes` (at least that many, whole lines) of log: Java stack
    // traces, JSON request lines, access lines with URLs, cookies and
    // authorization headers, most of them near misses of a secret, and
    // about 100 real secrets per MiB of every kind that the searchers find.
    // Each planted secret is one finding of the search, save that a text
    // reports only its first presigned URL signature; `planted` (when
    // given) gets the number of findings to expect.
    TString BusyLog(ui64 seed, size_t bytes, size_t* planted = nullptr);
}  // namespace NSearchersTesting
