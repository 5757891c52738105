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

    // Texts that are hard on a search engine, of about `bytes` each and
    // ending in a secret of every kind: long runs of word bytes, many near
    // misses of every token's start, long base64 runs, and one byte that
    // starts a token repeated.
    TVector<TString> AdversarialTexts(size_t bytes);

    // A unit that, repeated, makes an engine that tries an anchored match at
    // every place where a token may start read the square of the text's
    // length, and the real token that ends such a text.
    struct TRepeatedShape {
        TString Name;
        TString Unit;
        TString Tail;
    };
    // The shapes of the session cookie's separators (plain and
    // percent-encoded), and for every sample secret its head after a
    // boundary byte, repeated.
    TVector<TRepeatedShape> RepeatedShapes();
    // The unit repeated to about `bytes`, then the tail.
    TString Repeated(const TRepeatedShape& shape, size_t bytes);

    // A text of 1 to `maxParts` random pieces: real tokens, near misses,
    // boundary bytes, percent escapes, multibyte text and words.
    TString RandomPieces(ui64 seed, size_t maxParts = 12);
}  // namespace NSearchersTesting
