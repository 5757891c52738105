// The store's search on any bytes: every span lies inside the text, every mask
// span inside its secret's span, and the findings are those of the
// straightforward engine, of the search without the set and of a store that
// reads the text in blocks of a few bytes, in every field.

#include <cstdio>
#include <cstdlib>

#include "internal/searchers/testing/findings.h"
#include "internal/searchers_store/searchers_store.h"
#include "internal/searchers_store/testing/reference.h"

namespace {
    void Require(bool condition, const char* what, TStringBuf text) {
        if (!condition) {
            fprintf(stderr, "%s, in a text of %zu bytes\n", what, text.size());
            abort();
        }
    }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const TStringBuf text(reinterpret_cast<const char*>(data), size);
    const TSearchersStore& store = *SearchersStoreInstance();
    const TVector<NSearchers::TSecretMatch> found = store.Search(text);
    for (const NSearchers::TSecretMatch& finding : found) {
        const NSearchers::TSpan secret = finding.SecretPos;
        const NSearchers::TSpan mask = finding.MaskPos;
        Require(secret.From <= size && secret.Len <= size - secret.From, "a secret span outside the text", text);
        Require(mask.From >= secret.From && mask.From + mask.Len <= secret.From + secret.Len,
                "a mask span outside its secret", text);
    }
    const auto described = NSearchersTesting::Describe(found);
    Require(described == NSearchersTesting::Describe(NSearchersTesting::ReferenceSearch(store, text)),
            "findings other than the straightforward engine's", text);
    Require(described == NSearchersTesting::Describe(store.SearchWithoutSet(text)),
            "findings other than those of the search without the set", text);
    static const TSearchersStore smallBlocks(nullptr, &TSearchersStore::RunSetPass,
                                             &NSearchers::TLiteralPass::PlatformSupported,
                                             NSearchers::TLiteralPass::MinBlockSize);
    Require(described == NSearchersTesting::Describe(smallBlocks.Search(text)),
            "findings other than those of a search in small blocks", text);
    return 0;
}
