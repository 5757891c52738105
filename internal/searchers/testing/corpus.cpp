#include "internal/searchers/testing/corpus.h"

#include <cstdio>

#include "internal/searchers/testing/random.h"
#include "internal/searchers/testing/tokens.h"

namespace NSearchersTesting {
    namespace {
        const char* const CorpusLevels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
        const char* const CorpusPaths[] = {"/api/v1/users",        "/static/app.js", "/healthz",
                                           "/api/v2/orders?id=42", "/login",         "/metrics"};
        const char* const Words[] = {"request", "served", "cache", "miss",  "upstream", "timeout",    "retry", "user",
                                     "session", "token",  "ok",    "bytes", "latency",  "x-amz-date", "glpat"};

        // A log line without a secret, ending in a line feed.
        void AppendPlainLine(TString& out, TRandom& random) {
            char head[128];
            // Drawn one by one, last field first: the order in which a call's
            // arguments are evaluated differs between compilers, and the text
            // must not.
            const int status = random.Below(5) ? 200 : 404;
            const char* const path = CorpusPaths[random.Below(6)];
            const int worker = static_cast<int>(random.Below(16));
            const char* const level = CorpusLevels[random.Below(4)];
            const int milli = static_cast<int>(random.Below(1000));
            const int second = static_cast<int>(random.Below(60));
            const int minute = static_cast<int>(random.Below(60));
            const int hour = static_cast<int>(random.Below(24));
            const int day = static_cast<int>(1 + random.Below(28));
            const int len = snprintf(head, sizeof(head), "2024-05-%02d %02d:%02d:%02d.%03d %s [worker-%d] GET %s %d ",
                                     day, hour, minute, second, milli, level, worker, path, status);
            out.append(head, static_cast<size_t>(len));
            const size_t words = 8 + random.Below(12);
            for (size_t i = 0; i < words; ++i) {
                out.append(Words[random.Below(std::size(Words))]);
                out.push_back(random.Below(3) ? ' ' : '=');
            }
            out.push_back('\n');
        }

        void AppendSecretLine(TString& out, TRandom& random) {
            const TVector<TString>& secrets = SampleSecrets();
            out.append("2024-05-01 12:00:00.000 INFO [auth] credentials=\"");
            out.append(secrets[random.Below(secrets.size())]);
            out.append("\" accepted\n");
        }
    }  // namespace

    const TVector<TString>& SampleSecrets() {
        static const TVector<TString> secrets = {
            BrellinSession(),
            OAuthForm0(),
            OAuthNumbered(1),
            OAuthNumbered(2),
            "1.1712345678.12.3.4.55.AbCdEfGhIjKlMnOp.payload-part.QrStUvWxYzAbCdEfGhIjKl",
            QvrTicket("serv"),
            QvrTicket("user"),
            "x-amz-signature=" + S3Signature(),
            NimbraApiKey(),
            NimbraDotted('c'),
            NimbraDotted('t'),
            Jwt(),
            "glpat-Ab3dE-gH1jK_mN0pQrSt",
            "glptt-0123456789abcdef0123456789abcdef01234567",
            "postgres://admin:S3cr3tPass@db.example.com",
            RoboPassword(),
            HomoPassword(),
        };
        return secrets;
    }

    TString LogLikeText(size_t bytes, size_t secretEvery, ui64 seed) {
        TRandom random(seed);
        TString out;
        out.reserve(bytes + 512);
        size_t nextSecret = secretEvery ? random.Below(secretEvery) : bytes;
        while (out.size() < bytes) {
            if (secretEvery && out.size() >= nextSecret) {
                AppendSecretLine(out, random);
                nextSecret = out.size() + secretEvery / 2 + random.Below(secretEvery);
            } else {
                AppendPlainLine(out, random);
            }
        }
        return out;
    }

    TString SecretOnEveryLine(size_t bytes, ui64 seed) {
        TRandom random(seed);
        TString out;
        out.reserve(bytes + 512);
        while (out.size() < bytes) {
            AppendSecretLine(out, random);
        }
        return out;
    }

    TString ShortLogLine(bool withSecret, ui64 seed) {
        TRandom random(seed);
        TString line;
        if (withSecret) {
            line = "2024-05-01 12:00:00.000 INFO [api] GET /v1/projects token=glpat-Ab3dE-gH1jK_mN0pQrSt ";
        } else {
            line = "2024-05-01 12:00:00.000 INFO [api] GET /v1/projects user=42 session=active ";
        }
        while (line.size() < 199) {
            line.append(Words[random.Below(std::size(Words))]);
            line.push_back(' ');
        }
        line.resize(199);
        line.push_back('\n');
        return line;
    }

    TVector<TString> AdversarialTexts(size_t bytes) {
        const TStringBuf nearMisses[] = {
            " glpat-abc",
            " glptt-0123",
            " 3:serv:AbC",
            " 3:user:",
            " 3:1234",
            " kv_AbCd",
            " kh0:abc:",
            " AQVNabc",
            " eyJhbGciOi.eyJ",
            " c1.AbC.",
            " t1.x",
            " k1_Ab",
            " 1.2.3",
            " 2.3.4.5",
            " A",
            " x-amz-signature=abc",
            " https://user:pw@h",
            "%22glpat-",
            " 3%3Aserv",
            " GR1348941a",
        };
        TVector<TString> texts(4);
        TRandom random(7);
        while (texts[0].size() < bytes) {
            const char letter = "abcdefghijklmnopqrstuvwxyz0123456789_-"[random.Below(38)];
            texts[0].append(1000 + random.Below(3000), letter);
            texts[0].push_back(' ');
        }
        while (texts[1].size() < bytes) {
            texts[1].append(nearMisses[random.Below(std::size(nearMisses))]);
        }
        const TStringBuf base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        texts[2].push_back('"');
        while (texts[2].size() < bytes) {
            texts[2].push_back(base64[random.Below(base64.size())]);
        }
        texts[3] = TString(bytes, 'A');
        // A secret of every kind at the end, so that every searcher has to go
        // through all of the text.
        for (TString& text : texts) {
            for (const TString& secret : SampleSecrets()) {
                text += " " + secret;
            }
        }
        return texts;
    }

    TVector<TRepeatedShape> RepeatedShapes() {
        const TString session = BrellinSession();
        TVector<TRepeatedShape> shapes = {
            {"session-dots", ".3:1234567890.1.1.1." + TString(60, 'a'), " " + session},
            {"session-colons", " " + session + " :3:1234567890.1.a.1." + TString(60, 'x') + ":", " " + session},
            {"session-percent", " " + session + " %3A3%3A1234567890.1.a.1." + TString(60, 'x') + "%3A", " " + session},
            {"session-bars", "|3:1234567890.1.1.1.a|1.2.3.x|", " " + session},
        };
        const TStringBuf boundaries[] = {".", ":", "%3A", "|"};
        const TVector<TString>& secrets = SampleSecrets();
        for (size_t i = 0; i < secrets.size(); ++i) {
            for (TStringBuf boundary : boundaries) {
                const TString& secret = secrets[i];
                shapes.push_back({"head-" + TString(1, static_cast<char>('a' + i)) + TString(boundary),
                                  TString(boundary) + secret.substr(0, secret.size() - 8), " " + secret});
            }
        }
        return shapes;
    }

    TString Repeated(const TRepeatedShape& shape, size_t bytes) {
        TString text;
        text.reserve(bytes + shape.Unit.size() + shape.Tail.size());
        while (text.size() < bytes) {
            text += shape.Unit;
        }
        return text + shape.Tail;
    }

    TString RandomPieces(ui64 seed, size_t maxParts) {
        static const TStringBuf boundaries[] = {" ", "\t", "\n", ",", "=", "\"", "'", ":", ";",  "&", "?", "/", "-",
                                                "_", "+",  "(",  ")", "[", "]",  "{", "}", "\\", "@", "|", "."};
        static const TStringBuf escapes[] = {"%20", "%22", "%3A", "%3a", "%2E", "%2e", "%2c",
                                             "%2C", "%7C", "%3D", "%40", "%zz", "%"};
        static const TStringBuf words[] = {
            "token",           "user=42", "é", "пароль", "→",   "https://", "://",    "x-amz-signature",
            "X-Amz-Signature", "ey",      "A", "3:",     "kv_", "kh0:",     "glpat-", "12:00:00"};
        TRandom random(seed);
        const TVector<TString>& secrets = SampleSecrets();
        TString text;
        const size_t parts = 1 + random.Below(maxParts);
        for (size_t i = 0; i < parts; ++i) {
            switch (random.Below(6)) {
                case 0:
                case 1:
                    text.append(secrets[random.Below(secrets.size())]);
                    break;
                case 2: {
                    // A near miss: a token cut short or with one byte changed.
                    TString token = secrets[random.Below(secrets.size())];
                    if (random.Below(2)) {
                        token.resize(random.Below(token.size()));
                    } else if (!token.empty()) {
                        token[random.Below(token.size())] = "aZ9-_.:%="[random.Below(9)];
                    }
                    text.append(token);
                    break;
                }
                case 3:
                    text.append(boundaries[random.Below(std::size(boundaries))]);
                    break;
                case 4:
                    text.append(escapes[random.Below(std::size(escapes))]);
                    break;
                default:
                    text.append(words[random.Below(std::size(words))]);
                    break;
            }
        }
        return text;
    }
}  // namespace NSearchersTesting
