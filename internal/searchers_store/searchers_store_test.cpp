#include "internal/searchers_store/searchers_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/searchers/secret_types.h"
#include "internal/searchers/testing/corpus.h"
#include "internal/searchers/testing/findings.h"
#include "internal/searchers/testing/tokens.h"

using namespace NSearchersTesting;

namespace {
    const TString Gitlab = "glpat-Ab3dE-gH1jK_mN0pQrSt";

    std::vector<std::string> Search(TStringBuf text) {
        return Describe(SearchersStoreInstance()->Search(text));
    }

    std::string GitlabAt(size_t from) {
        return Finding(static_cast<ui32>(ESecretType::Gitlab), Gitlab, from, 6, 20);
    }

    TSearchersStore::ESetPass FailingSetPass(const RE2::Set&, TStringBuf, std::vector<int>*) {
        return TSearchersStore::ESetPass::OutOfMemory;
    }

    // Texts with secrets of every kind in many positions, and texts without any.
    std::vector<TString> Corpus() {
        const TString tokens[] = {BrellinSession(),
                                  OAuthForm0(),
                                  OAuthNumbered(1),
                                  OAuthNumbered(2),
                                  QvrTicket("serv"),
                                  QvrTicket("user"),
                                  NimbraApiKey(),
                                  NimbraDotted('c'),
                                  NimbraDotted('t'),
                                  Jwt(),
                                  Gitlab,
                                  RoboPassword(),
                                  HomoPassword(),
                                  "x-amz-signature=" + S3Signature(),
                                  "https://u_ser:pa55word@host.example.com"};
        std::vector<TString> texts = {"", "nothing to see here", "glpat- x-amz-signature= kh0: kv_"};
        TString all;
        for (const TString& token : tokens) {
            texts.push_back(token);
            texts.push_back("INFO request id=7 " + token + " done");
            texts.push_back(token + " " + token);
            all += "line with secret \"" + token + "\"\n";
        }
        texts.push_back(all);
        return texts;
    }
}  // namespace

TEST(TSearchersStoreTest, FiftyFiveSetEntriesInBuildOrder) {
    const TSearchersStore& store = *SearchersStoreInstance();
    const std::vector<TString> names = {"brellin-session", "brellin-oauth", "qvr-service-ticket", "qvr-user-ticket",
                                        "s3-presign",      "nimbra-apikey", "nimbra-cookie",      "nimbra-token",
                                        "jwt-token",       "gitlab",        "url-password",       "brrobo",
                                        "brhomo"};
    const std::vector<size_t> entries = {3, 15, 3, 3, 1, 3, 3, 3, 3, 9, 3, 3, 3};
    ASSERT_EQ(store.Searchers().size(), names.size());
    std::vector<size_t> counted(names.size());
    for (const auto& [searcher, pattern] : store.Index()) {
        EXPECT_EQ(pattern, counted[searcher]);
        ++counted[searcher];
    }
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(store.Searchers()[i]->Name(), names[i]);
    }
    EXPECT_EQ(counted, entries);
    EXPECT_EQ(store.Index().size(), 55u);
}

TEST(TSearchersStoreTest, NothingFound) {
    EXPECT_TRUE(Search("").empty());
    EXPECT_TRUE(Search("2024-05-01 INFO GET /index.html 200 512 bytes").empty());
}

TEST(TSearchersStoreTest, BuildOrderDecidesNotPosition) {
    const TString session = BrellinSession();
    const TString text = "gitlab " + Gitlab + " then session " + session;
    EXPECT_EQ(
        Search(text),
        (std::vector<std::string>{
            Finding(static_cast<ui32>(ESecretType::BrSession), session, text.find(session), session.size() - 27, 27),
            GitlabAt(7),
        }));
}

TEST(TSearchersStoreTest, OffsetsCountBytesOfMultibyteText) {
    const TString text = "пароль → " + Gitlab;
    EXPECT_EQ(Search(text), std::vector<std::string>{GitlabAt(text.size() - Gitlab.size())});
    EXPECT_GT(text.size() - Gitlab.size(), 9u);
}

TEST(TSearchersStoreTest, TokenBoundaries) {
    const TString& t = Gitlab;
    struct TCase {
        TString Text;
        std::vector<std::string> Expected;
    };
    const TCase cases[] = {
        {t, {GitlabAt(0)}},
        {t + " more text", {GitlabAt(0)}},
        {t + ",more", {}},
        {t + "=more", {}},
        {" " + t + ",more", {GitlabAt(1)}},
        {"/var/data/" + t, {}},
        {"path_" + t, {}},
        {"x-" + t, {}},
        {"a+" + t, {}},
        {"/path?x=" + t + "&y", {GitlabAt(8)}},
        {"%20" + t + "%20", {GitlabAt(3)}},
        {"%22" + t + "%22", {GitlabAt(3)}},
        {"%2c" + t + "%2c", {}},
        {"[" + t + "]", {GitlabAt(1)}},
        // A blank consumed after A leaves no boundary byte before B.
        {"x " + t + " " + t, {GitlabAt(2)}},
        {"x " + t + "  " + t, {GitlabAt(2), GitlabAt(2 + t.size() + 2)}},
        // At the start: the start-of-input form finds A, then B at the start
        // of what is left, and the punctuation form finds B again.
        {t + " " + t, {GitlabAt(0), GitlabAt(t.size() + 1), GitlabAt(t.size() + 1)}},
        // A rejected candidate is skipped and the search goes on behind it.
        {"x glpat-" + TString(20, 'a') + "  " + t, {GitlabAt(30)}},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Search(c.Text), c.Expected) << c.Text;
    }
}

TEST(TSearchersStoreTest, CaptureWithAnInvalidEscapeKeepsItsBytes) {
    TString session = BrellinSession();
    const size_t pos = session.find(".100.");
    session = session.substr(0, pos) + ".1%zz0." + session.substr(pos + 5);
    const auto found = SearchersStoreInstance()->Search(session);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Secret, session);
}

TEST(TSearchersStoreTest, DecodedSecretIsShorterThanItsCapture) {
    const TString encoded = "url%3Dpostgres://admin:p%2Ess@db.example.com";
    const auto found = SearchersStoreInstance()->Search(encoded);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Secret, "postgres://admin:p.ss@db.example.com");
    EXPECT_LT(found[0].Secret.size(), found[0].SecretPos.Len);
}

TEST(TSearchersStoreTest, FailedSetPassFallsBackToEveryExpression) {
    const TSearchersStore failing(nullptr, &FailingSetPass);
    const TSearchersStore& normal = *SearchersStoreInstance();
    for (const TString& text : Corpus()) {
        const auto expected = Describe(normal.Search(text));
        EXPECT_EQ(Describe(failing.Search(text)), expected) << text;
        EXPECT_EQ(Describe(normal.SearchWithoutSet(text)), expected) << text;
    }
}

TEST(TSearchersStoreTest, WithoutTheLiteralEngineThePatternSetPassFindsTheSame) {
    const auto noLiteralEngine = [] { return false; };
    const TSearchersStore fallback(nullptr, &TSearchersStore::RunSetPass, noLiteralEngine);
    const TSearchersStore failingFallback(nullptr, &FailingSetPass, noLiteralEngine);
    const TSearchersStore& normal = *SearchersStoreInstance();
    EXPECT_TRUE(normal.UsesLiteralPass());
    EXPECT_FALSE(fallback.UsesLiteralPass());
    std::vector<TString> texts = Corpus();
    for (const TString& text : AdversarialTexts(16 << 10)) {
        texts.push_back(text);
    }
    for (ui64 seed = 1; seed <= 300; ++seed) {
        texts.push_back(RandomPieces(seed));
    }
    texts.push_back(LogLikeText(256 << 10, 4 << 10));
    for (const TString& text : texts) {
        const auto expected = Describe(normal.Search(text));
        EXPECT_EQ(Describe(fallback.Search(text)), expected) << text.substr(0, 300);
        EXPECT_EQ(Describe(failingFallback.Search(text)), expected) << text.substr(0, 300);
    }
}

TEST(TSearchersStoreTest, ConcurrentSearchesAgree) {
    const std::vector<TString> corpus = Corpus();
    std::vector<std::vector<std::string>> expected;
    for (const TString& text : corpus) {
        expected.push_back(Search(text));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                for (size_t i = 0; i < corpus.size(); ++i) {
                    ASSERT_EQ(Search(corpus[i]), expected[i]);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST(TSearchersStoreTest, ValidatedSearchWithoutAValidatorKeepsNothing) {
    const TSearchersStore& store = *SearchersStoreInstance();
    TVector<NSearchers::TSecretMatch> out;
    // The JWT searcher keeps every finding, but there is no validator to ask.
    EXPECT_FALSE(store.Searchers()[8]->SearchValidated({Jwt(), 0}, out));
    EXPECT_TRUE(out.empty());
}

TEST(TSearchersStoreTest, EveryExpressionHasARequiredLiteral) {
    // So no text pays for the pattern set pass; an expression added without
    // a literal the analysis can name would go through it again.
    EXPECT_TRUE(SearchersStoreInstance()->EntriesWithoutLiteral().empty());
}
