#include "internal/searchers/testing/busy_log.h"

#include <cstdio>
#include <iterator>

#include "internal/searchers/testing/random.h"
#include "internal/searchers/testing/tokens.h"

namespace NSearchersTesting {
    namespace {
        bool OneIn(TRandom& random, size_t n) {
            return random.Below(n) == 0;
        }

        template <typename T, size_t N>
        const T& Pick(TRandom& random, const T (&items)[N]) {
            return items[random.Below(N)];
        }

        TString Chars(TRandom& random, size_t len, TStringBuf alphabet) {
            TString out;
            out.reserve(len);
            for (size_t i = 0; i < len; ++i) {
                out.push_back(alphabet[random.Below(alphabet.size())]);
            }
            return out;
        }

        constexpr TStringBuf Hex = "0123456789abcdef";
        constexpr TStringBuf Word = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        constexpr TStringBuf UrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

        const char* const Levels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
        const char* const Services[] = {"orders", "payments", "users", "catalog", "auth", "gateway"};
        const char* const Methods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
        const char* const Paths[] = {"/api/v1/users/",    "/api/v2/orders/", "/api/v1/sessions/", "/static/js/app.",
                                     "/api/v1/catalog/",  "/healthz?probe=", "/oauth/authorize?client_id=",
                                     "/api/v3/payments/", "/metrics?node="};
        const char* const Agents[] = {
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36",
            "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 Version/17.4 Mobile/15E148",
            "okhttp/4.12.0", "curl/7.88.1", "Go-http-client/1.1", "python-requests/2.31.0"};
        const char* const Classes[] = {"com.example.orders.OrderController",   "com.example.db.ConnectionPool",
                                       "org.springframework.web.servlet.FrameworkServlet",
                                       "com.example.auth.TokenFilter",         "io.netty.channel.AbstractChannel",
                                       "org.apache.catalina.core.StandardWrapperValve",
                                       "com.example.payments.PaymentService",  "java.base/java.lang.Thread",
                                       "com.fasterxml.jackson.databind.ObjectMapper"};
        const char* const Exceptions[] = {"java.lang.IllegalStateException: Connection pool exhausted",
                                          "java.net.SocketTimeoutException: Read timed out",
                                          "java.lang.NullPointerException: Cannot invoke \"String.length()\"",
                                          "org.postgresql.util.PSQLException: FATAL: password authentication failed",
                                          "com.example.auth.TokenExpiredException: token expired at 1712345678"};
        // Places that look like the start of a token of some kind but are not
        // one: cut short, a byte off, or the right head with the wrong body.
        const char* const NearMisses[] = {
            "Session_id=noauth:1712345678",
            "sid=3:1712345678.5.0",
            "3:serv:CBAQ__8BIgYIexCAAQ:short",
            // A signature too short to be a ticket's.
            "3:serv:CBAQ__8BIgYIexCAAQ:AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdEfGhIjKlMnOp",
            "3:user:",
            "ticket=3:user:CBAQ:AbCd",
            "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig",
            "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9",
            "token=glpat-AbCdEf123",
            "glptt-0123abcd",
            "GR1348941short",
            "k1_notatoken",
            "k2_AbCdEfGh",
            "kv_tooshort_QwErTy_123",
            "kh0:AbCd:pw:00",
            "AQVNabcdef",
            "c1.RjQ3AABnY2VxAATuwdq9Ixrw3kyJt8NzR2ZUHyM.short",
            "t1.x.y",
            "x-amz-signature=unsigned",
            "X-Amz-Date=20240501T120345Z",
            "version=1.2.3.4.5.6",
            "build 2.0.1.7.3.12.5.9",
            "https://user@cdn.example.com/assets",
            "postgres://svc_orders:${DB_PASSWORD}@db-main.internal/orders",
            "redis://cache-01.internal:6379/0",
            "amqp://guest@mq.internal",
            "ftp://ftp.example.org/pub/",
        };

        TString Num(size_t value) {
            char buf[24];
            snprintf(buf, sizeof(buf), "%zu", value);
            return buf;
        }

        TString Timestamp(TRandom& random) {
            char buf[40];
            snprintf(buf, sizeof(buf), "2024-05-%02d %02d:%02d:%02d.%03d", static_cast<int>(1 + random.Below(28)),
                     static_cast<int>(random.Below(24)), static_cast<int>(random.Below(60)),
                     static_cast<int>(random.Below(60)), static_cast<int>(random.Below(1000)));
            return buf;
        }

        TString Ip(TRandom& random) {
            char buf[24];
            snprintf(buf, sizeof(buf), "10.%d.%d.%d", static_cast<int>(random.Below(256)),
                     static_cast<int>(random.Below(256)), static_cast<int>(random.Below(256)));
            return buf;
        }

        TString RequestPath(TRandom& random) {
            return TString(Pick(random, Paths)) + Num(random.Below(100000));
        }

        // A frame line of a stack trace, file names and line numbers included.
        void AppendFrame(TString& out, TRandom& random) {
            const TStringBuf cls = Pick(random, Classes);
            const size_t dot = cls.rfind('.');
            const TStringBuf simple = cls.substr(dot + 1);
            char buf[256];
            snprintf(buf, sizeof(buf), "\tat %.*s.%s(%.*s.java:%d)\n", static_cast<int>(cls.size()), cls.data(),
                     Pick(random, {"invoke", "process", "doFilter", "handle", "run", "acquire", "lambda$run$0"}),
                     static_cast<int>(simple.size()), simple.data(), static_cast<int>(1 + random.Below(900)));
            out.append(buf);
        }

        void AppendStackTrace(TString& out, TRandom& random) {
            out.append(Timestamp(random) + " ERROR [http-nio-8080-exec-" + Num(random.Below(200)) + "] " +
                       Pick(random, Classes) + " - Request " + RequestPath(random) + " failed\n");
            out.append(Pick(random, Exceptions));
            out.append(" (" + TString(Pick(random, NearMisses)) + ")\n");
            const size_t frames = 8 + random.Below(25);
            for (size_t i = 0; i < frames; ++i) {
                AppendFrame(out, random);
            }
            if (OneIn(random, 2)) {
                out.append("Caused by: ");
                out.append(Pick(random, Exceptions));
                out.push_back('\n');
                for (size_t i = 0, n = 3 + random.Below(8); i < n; ++i) {
                    AppendFrame(out, random);
                }
                out.append("\t... " + Num(10 + random.Below(90)) + " more\n");
            }
        }

        // A JSON access record; `authorization` and `cookie` are its header values.
        void AppendJsonLine(TString& out, TRandom& random, TStringBuf authorization, TStringBuf cookie) {
            out.append("{\"ts\":\"" + Timestamp(random) + "Z\",\"level\":\"" + Pick(random, Levels) +
                       "\",\"service\":\"" + Pick(random, Services) + "\",\"method\":\"" + Pick(random, Methods) +
                       "\",\"path\":\"" + RequestPath(random) + "\",\"status\":" +
                       Num(OneIn(random, 8) ? 401 : 200) + ",\"latency_ms\":" + Num(random.Below(900)) +
                       "." + Num(random.Below(10)) + ",\"trace_id\":\"" + Chars(random, 32, Hex) +
                       "\",\"span_id\":\"" + Chars(random, 16, Hex) + "\",\"client_ip\":\"" + Ip(random) +
                       "\",\"headers\":{\"user-agent\":\"" + Pick(random, Agents) + "\",\"authorization\":\"");
            out.append(authorization);
            out.append("\",\"cookie\":\"");
            out.append(cookie);
            out.append("\"}}\n");
        }

        // An access line in the common log form with a URL and a referer.
        void AppendAccessLine(TString& out, TRandom& random, TStringBuf url) {
            char head[96];
            snprintf(head, sizeof(head), " - - [%02d/May/2024:%02d:%02d:%02d +0000] \"",
                     static_cast<int>(1 + random.Below(28)), static_cast<int>(random.Below(24)),
                     static_cast<int>(random.Below(60)), static_cast<int>(random.Below(60)));
            out.append(Ip(random) + head + Pick(random, Methods) + " ");
            out.append(url);
            out.append(" HTTP/1.1\" " + Num(OneIn(random, 10) ? 404 : 200) + " " + Num(random.Below(90000)) +
                       " \"https://shop.example.com/" + Pick(random, {"cart", "checkout", "", "search?q=ey"}) +
                       "\" \"" + Pick(random, Agents) + "\" rt=0." + Num(random.Below(1000)) + "\n");
        }

        // An application line of key=value pairs with a near miss in it.
        void AppendAppLine(TString& out, TRandom& random) {
            out.append(Timestamp(random) + " " + Pick(random, Levels) + " [" + Pick(random, Services) + "-worker-" +
                       Num(random.Below(32)) + "] ");
            out.append(Pick(random, {"session refreshed", "calling upstream", "cache miss", "token check",
                                    "retrying request", "config reloaded"}));
            out.append(" user=" + Num(random.Below(1000000)) + " " + Pick(random, NearMisses) +
                       " host=api-" + Num(random.Below(40)) + ".example.com took=" +
                       Num(random.Below(5000)) + "ms\n");
        }

        TString NearMissAuthorization(TRandom& random) {
            switch (random.Below(4)) {
                case 0:
                    return "Bearer eyJhbGciOiJIUzI1NiJ9." + Chars(random, 8 + random.Below(20), UrlSafe);
                case 1:
                    // 38 characters: one short of an OAuth token.
                    return "OAuth A" + Chars(random, 37, Word);
                case 2:
                    return "Basic " + Chars(random, 20, Word) + "==";
                default:
                    return "";
            }
        }

        TString NearMissCookie(TRandom& random) {
            return "lang=en; _ga=GA1.2." + Num(random.Below(1000000000)) + ".1712345678; Session_id=3:" +
                   Num(1712000000 + random.Below(1000000)) + ".5.0." + Num(random.Below(1000)) +
                   "; yp=" + Num(1712345678 + random.Below(100)) + ".sp.family:0";
        }

        // A real secret of a kind chosen by `kind`, varied by the random source.
        TString Secret(TRandom& random, size_t kind) {
            switch (kind) {
                case 0:
                    return BrellinSession();
                case 1:
                    // Kinds 1 to 3 keep the leading "A" of the form.
                    return OAuthForm0(static_cast<ui8>(1 + random.Below(3)), static_cast<ui32>(1 + random.Below(9999999)));
                case 2:
                    return OAuthNumbered(1 + static_cast<int>(random.Below(2)), static_cast<ui8>(random.Below(256)));
                case 3:
                    return QvrTicket(OneIn(random, 2) ? "serv" : "user", 200 + random.Below(60));
                case 4:
                    return "x-amz-signature=" + Chars(random, 64, Hex);
                case 5:
                    return NimbraApiKey(static_cast<ui8>(random.Below(32)));
                case 6:
                    return NimbraDotted(OneIn(random, 2) ? 'c' : 't');
                case 7:
                    return Jwt();
                case 8:
                    return OneIn(random, 2) ? "glpat-" + Chars(random, 20, UrlSafe) : "glptt-" + Chars(random, 40, Hex);
                case 9:
                    return TString(Pick(random, {"postgres", "mysql", "amqp", "https"})) + "://svc_" +
                           Chars(random, 6, "abcdefghijklmnopqrstuvwxyz") + ":" + Chars(random, 12 + random.Below(12), Word) +
                           "@db-" + Num(random.Below(20)) + ".internal.example.com";
                case 10:
                    return RoboPassword();
                default:
                    return HomoPassword(static_cast<ui32>(1700000000 + random.Below(10000000)), "notify-17",
                                        "Pa55w0rd!" + Chars(random, 4, Word));
            }
        }
        constexpr size_t SecretKinds = 12;
        constexpr size_t PresignKind = 4;

        // One record holding `secret` where such a secret usually shows up.
        void AppendSecretRecord(TString& out, TRandom& random, size_t kind, const TString& secret) {
            switch (kind) {
                case 0:
                case 6:
                    AppendJsonLine(out, random, NearMissAuthorization(random), "lang=en; Session_id=" + secret + "; yp=1");
                    return;
                case 1:
                case 2:
                case 5:
                    AppendJsonLine(out, random, "OAuth " + secret, NearMissCookie(random));
                    return;
                case 3:
                    AppendJsonLine(out, random, "", "ticket=" + secret);
                    return;
                case 4:
                    AppendAccessLine(out, random,
                                     "/bucket/report.csv?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Date=20240501T120345Z"
                                     "&X-Amz-Expires=900&X-Amz-SignedHeaders=host&" + secret);
                    return;
                case 7:
                    AppendJsonLine(out, random, "Bearer " + secret, NearMissCookie(random));
                    return;
                case 9:
                    out.append(Timestamp(random) + " ERROR [db-pool] cannot connect to " + secret +
                               ":5432/orders: connection refused\n");
                    return;
                default:
                    out.append(Timestamp(random) + " DEBUG [config] loaded credentials token=\"" + secret +
                               "\" from /etc/" + Pick(random, Services) + "/secrets.env\n");
                    return;
            }
        }
    }  // namespace

    TString BusyLog(ui64 seed, size_t bytes, size_t* planted) {
        // About 100 secrets per MiB: one every 10 KiB on average.
        constexpr size_t SecretEvery = 9800;
        TRandom random(seed);
        TString out;
        out.reserve(bytes + 8192);
        size_t count = 0;
        bool presigned = false;
        size_t nextSecret = random.Below(SecretEvery);
        while (out.size() < bytes) {
            if (out.size() >= nextSecret) {
                const size_t kind = random.Below(SecretKinds);
                AppendSecretRecord(out, random, kind, Secret(random, kind));
                // A text reports its first presigned signature only.
                if (kind != PresignKind || !presigned) {
                    ++count;
                }
                presigned = presigned || kind == PresignKind;
                nextSecret = out.size() + SecretEvery / 2 + random.Below(SecretEvery);
                continue;
            }
            switch (random.Below(10)) {
                case 0:
                    AppendStackTrace(out, random);
                    break;
                case 1:
                case 2:
                case 3:
                    AppendJsonLine(out, random, NearMissAuthorization(random), NearMissCookie(random));
                    break;
                case 4:
                case 5:
                case 6:
                    AppendAccessLine(out, random, RequestPath(random) + "&ref=" + Pick(random, NearMisses));
                    break;
                default:
                    AppendAppLine(out, random);
                    break;
            }
        }
        if (planted) {
            *planted = count;
        }
        return out;
    }
}  // namespace NSearchersTesting
