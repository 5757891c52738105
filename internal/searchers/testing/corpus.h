#pragma once

// Generated log-like texts for benchmarks and differential tests.

#include "util/generic/string.h"
#include "util/generic/vector.h"
#include "util/system/types.h"

namespace NSearchersTesting {
    // One token of every kind that the searchers accept.
    const TVector<TString>& SampleSecrets();

    // Log lines of about `bytes` in all, with a secret of a varying kind
    // roughly every `secretEvery` bytes (0 for none).
    TString LogLikeText(size_t bytes, size_t secretEvery, ui64 seed = 1);

    // About `bytes` of log lines, each with a secret.
    TString SecretOnEveryLine(size_t bytes, ui64 seed = 1);

    // One log line of about 200 bytes, with or without a secret.
    TString ShortLogLine(bool withSecret, ui64 seed = 1);
}  // namespace NSearchersTesting
