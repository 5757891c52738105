// The small parts of the HTTPS transports as tables: names, options, limits,
// status handling and the texts of TLS failures.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "library/cpp/kiv/https/conn_cache.h"
#include "library/cpp/kiv/https/exception.h"
#include "library/cpp/kiv/https/names.h"
#include "library/cpp/kiv/https/options.h"
#include "library/cpp/kiv/https/request.h"
#include "library/cpp/kiv/testing/sockets.h"

namespace {
    using namespace NKiv::NHttps;

    // The cases pin down the matching rules: case is ignored ("A.B.C" matches "a.b.c"), "*" must
    // be the whole first label ("a*.b.c" never matches), it stands for exactly one label ("*.b.c"
    // matches neither "b.c" nor "x.a.b.c"), a trailing dot on the host still matches "*", and two
    // empty names match each other.
    TEST(HttpsNames, MatchCertHostname) {
        const struct {
            const char* Pattern;
            const char* Host;
            bool Match;
        } cases[] = {
            {"*.b.c", "a.b.c", true},      {"*.b.c", "b.c", false},      {"*.b.c", "x.a.b.c", false},
            {"A.B.C", "a.b.c", true},      {"a.b.c", "a.b.cd", false},   {"*", "host", true},
            {"*", "host.", true},          {"*", "a.b", false},          {"*.B.test", "x.b.TEST", true},
            {"a*.b.c", "ab.b.c", false},   {"", "", true},               {"localhost", "localhost", true},
        };
        for (const auto& c : cases) {
            // The pattern and host are streamed after a failed check so the message names the
            // failing case.
            EXPECT_EQ(MatchCertHostname(c.Pattern, c.Host), c.Match) << c.Pattern << " " << c.Host;
        }
        // Zeros inside a name count like any byte.
        EXPECT_FALSE(MatchCertHostname(TStringBuf("a.b\0c", 5), "a.b"));
    }

    // The cases show that names are compared case-sensitively ("Cert" and "KEY" are skipped), that
    // a value is split off at the first "=" only ("a=b" stays whole), that the entry "novalue"
    // stops the walk so the later "key=k" is never read, and that names are not percent-decoded
    // ("c%65rt" is not "cert").
    TEST(HttpsNames, SplitKeyValueList) {
        const struct {
            const char* Text;
            const char* Cert;
            const char* Key;
        } cases[] = {
            {"cert=c.pem;key=k.pem", "c.pem", "k.pem"},
            {"key=k.pem", "", "k.pem"},
            {"cert=a;cert=b", "b", ""},
            {"Cert=a;KEY=b", "", ""},
            {"x=1;cert=c", "c", ""},
            {"cert=c;novalue;key=k", "c", ""},
            {"cert=;key=k", "", "k"},
            {"", "", ""},
            {"cert=a=b", "a=b", ""},
            // Values are percent-encoded: a path may hold "/", ";", "=", "@", "%".
            {"cert=%2Fetc%2Fapp%2Fc.pem;key=%2fetc%2fk.pem", "/etc/app/c.pem", "/etc/k.pem"},
            {"cert=a%3Bb%3Dc%40d%25e", "a;b=c@d%e", ""},
            {"cert=%C3%A9", "\xC3\xA9", ""},
            {"c%65rt=x", "", ""},
        };
        for (const auto& c : cases) {
            // Fresh strings for each case, so a value left by an earlier case cannot make a later
            // one pass.
            TString cert;
            TString key;
            SplitKeyValueList(c.Text, cert, key);
            EXPECT_EQ(cert, c.Cert) << c.Text;
            EXPECT_EQ(key, c.Key) << c.Text;
        }
    }

    // The texts cover a "%" at the end, a single hex digit, non-hex digits in either place, and
    // "%00", which decodes to the zero byte that is refused.
    TEST(HttpsNames, SplitKeyValueListRefusesBadEncoding) {
        for (const char* text : {"cert=%", "cert=a%2", "key=%zz", "cert=%2g.pem", "cert=c.pem%00.txt"}) {
            TString cert;
            TString key;
            EXPECT_THROW(SplitKeyValueList(text, cert, key), kexception) << text;
        }
        TString cert;
        TString key;
        // The explicit length of 8 keeps the raw zero byte inside the text; a plain C string would
        // end at it and give the valid "cert=c".
        EXPECT_THROW(SplitKeyValueList(TStringBuf("cert=c\0d", 8), cert, key), kexception);
        // Pairs other than "cert" and "key" are not read.
        SplitKeyValueList("x=%;cert=c", cert, key);
        // "x=%" would throw if its value were decoded, so this passing shows only the values of
        // "cert" and "key" are checked.
        EXPECT_EQ(cert, "c");
    }

    TEST(HttpsNames, AddressWithoutUserInfo) {
        // Only the user information before "@" in the authority is removed; an "@" later in the
        // path stays, and any of the three schemes is handled alike.
        EXPECT_EQ(AddressWithoutUserInfo("https://cert=c;key=k@h:1/x"), "https://h:1/x");
        EXPECT_EQ(AddressWithoutUserInfo("https://h:1/x@y"), "https://h:1/x@y");
        EXPECT_EQ(AddressWithoutUserInfo("fulls://h"), "fulls://h");
    }

    // HttpsOptions is process-wide, so each step reads back the shared value. The test ends with
    // the flag at false and the password empty again, so later tests start from the defaults.
    TEST(HttpsOptions, SetByName) {
        EXPECT_TRUE(SetHttpsOption("CheckCertificateHostname", "yes"));
        EXPECT_TRUE(HttpsOptions.CheckCertificateHostname.load());
        // Names are matched exactly: the lower-case spelling is unknown, returns false and leaves
        // the flag as it was.
        EXPECT_FALSE(SetHttpsOption("checkcertificatehostname", "no"));
        EXPECT_TRUE(HttpsOptions.CheckCertificateHostname.load());
        // ParseBool rejects "maybe" before anything is stored, so the flag keeps its earlier true.
        EXPECT_THROW(SetHttpsOption("CheckCertificateHostname", "maybe"), TFromStringException);
        EXPECT_TRUE(HttpsOptions.CheckCertificateHostname.load());
        EXPECT_TRUE(SetHttpsOption("CheckCertificateHostname", "0"));
        EXPECT_FALSE(HttpsOptions.CheckCertificateHostname.load());
        EXPECT_TRUE(SetHttpsOption("ClientPrivateKeyPassword", "pw"));
        EXPECT_EQ(HttpsOptions.ClientPrivateKeyPassword, "pw");
        EXPECT_TRUE(SetHttpsOption("ClientPrivateKeyPassword", ""));
        EXPECT_FALSE(SetHttpsOption("Unknown", "1"));
    }

    // With RedirectionNotError off only 200 to 299 succeed; with it on, 200 to 399 do. 1xx, 4xx
    // and 0 are errors either way, so 302 flips with the flag while 100 and 404 do not.
    TEST(HttpsStatus, SuccessRange) {
        const struct {
            ui32 Code;
            bool RedirectionNotError;
            bool Error;
        } cases[] = {
            {200, false, false}, {299, false, false}, {199, false, true}, {100, true, true},
            {302, false, true},  {302, true, false},  {399, true, false}, {404, true, true},
            {404, false, true},  {0, false, true},
        };
        for (const auto& c : cases) {
            HttpsOptions.RedirectionNotError.store(c.RedirectionNotError);
            const auto error = StatusError(c.Code, "HTTP/1.1 x");
            EXPECT_EQ(bool(error), c.Error) << c.Code;
            if (error) {
                // The error type StatusError gives must compare equal to 2, and the code is
                // carried over unchanged as a signed number.
                EXPECT_EQ(error->Type, 2);
                EXPECT_EQ(error->Code, static_cast<i32>(c.Code));
                EXPECT_EQ(error->Text, "request failed(HTTP/1.1 x)");
            }
        }
        // Puts the shared flag back to its default for the tests that follow.
        HttpsOptions.RedirectionNotError.store(false);
    }

    // In PurgeWanted the first two counts are added against the soft limit: 9000 + 999 = 9999
    // stays at or below 10000. In the second case, with a largest id of 3, a sixteenth rounds down
    // to 0, so an empty cache (0 <= 0) wakes nothing even though 10001 is over the limit.
    TEST(HttpsCacheMath, PurgeWakeShareAndBuckets) {
        using namespace NConnCacheMath;
        // Below the soft limit nothing wakes the purge; 9950 + 100 over a few addresses does.
        EXPECT_FALSE(PurgeWanted(9000, 999, 3, 10000, 15000));
        EXPECT_FALSE(PurgeWanted(10001, 0, 3, 10000, 15000));
        EXPECT_TRUE(PurgeWanted(9950, 100, 3, 10000, 15000));
        // Not when the cache holds no more than a sixteenth of the largest id (capped at 64).
        EXPECT_FALSE(PurgeWanted(9950, 64, 5000, 10000, 15000));
        EXPECT_TRUE(PurgeWanted(9950, 65, 5000, 10000, 15000));
        // Hard below soft divides by one.
        EXPECT_TRUE(PurgeWanted(20, 10, 1, 5, 3));

        // The numbers fit the form used in the cache test below: the excess over the soft limit
        // times 256, divided by the cached count plus one. Here that is 50 * 256 / 101 = 126; 2100
        // over is capped at 256, and being under the limit gives the floor of 8.
        EXPECT_EQ(PurgeShare(9950, 100, 10000), 126u);
        EXPECT_EQ(PurgeShare(12000, 100, 10000), 256u);
        EXPECT_EQ(PurgeShare(100, 100, 10000), 8u);

        // Each row gives a bucket's connection count N under a given share, the number to close
        // and whether a lone connection is only probed.
        const struct {
            ui64 N;
            ui64 Share;
            ui64 Close;
            bool Probe;
        } buckets[] = {
            {40, 126, 19, false}, {2, 126, 1, false}, {1, 126, 0, true},
            {1, 256, 1, false},   {7, 256, 7, false}, {0, 256, 0, false},
        };
        // The rows show the close count rounded down (40 * 126 / 256 = 19.7 gives 19), a bucket of
        // two still closing one, and a lone connection below the full share of 256 being probed
        // rather than closed. At 256 every connection in the bucket closes, and an empty bucket
        // does nothing.
        for (const auto& b : buckets) {
            const auto plan = PurgeBucket(b.N, b.Share);
            EXPECT_EQ(plan.Close, b.Close) << b.N << " " << b.Share;
            EXPECT_EQ(plan.Probe, b.Probe) << b.N << " " << b.Share;
        }
    }

    // Loopback TCP connections: our ends and the peer's.
    struct TLoopbackPairs {
        // The listener binds loopback with port 0, so the system picks a free port, and
        // getsockname reads that port back for the connects. The backlog of n lets each connect be
        // queued before its accept.
        explicit TLoopbackPairs(size_t n) {
            TSocketHandle listener(socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
            listen(listener, int(n));
            for (size_t i = 0; i < n; ++i) {
                Ours.push_back(NKivTesting::ConnectLoopback(ntohs(address.sin_port)));
                // Peers[i] is the accepted end of Ours[i], since each accept follows its own
                // connect.
                Peers.emplace_back(accept(listener, nullptr, nullptr));
            }
        }
        TVector<TSocketHandle> Ours;
        TVector<TSocketHandle> Peers;
    };

    // Whether the peer's end has seen the end of the stream, waiting up to `ms`.
    bool PeerSeesEof(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        // recv with MSG_DONTWAIT never blocks; returning 0 after poll reported input means the
        // stream ended in order. Pending data or a timeout gives false, and an `ms` of 0 only
        // looks at the present state.
        return poll(&p, 1, ms) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }

    TEST(HttpsCache, PurgePassClosesTheOldestAndProbesLoneConnections) {
        // A soft limit of 10, which the pass worked out below is based on.
        TConnCache cache(10, 1000);
        // Key 1: nine connections; key 2: one whose peer has gone; key 3: one alive.
        TLoopbackPairs pairs(11);
        // Index i of keys is the cache key of pair i, so pair 0 is key 2, pair 1 is key 3, and
        // pairs 2 to 10 are key 1, oldest first.
        const ui64 keys[] = {2, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        // Closing pair 0's peer leaves key 2's lone connection dead, so its probe closes it.
        // Together with key 1's two, that takes the count from 11 to 8.
        pairs.Peers[0].Close();
        // Each is made just before it goes in, so that the open ones count
        // only what the test says. Ten go in below the soft limit; with three
        // counted active elsewhere the eleventh wakes a pass with a share of
        // (14 - 10) * 256 / 12 = 85: two of key 1's nine close, oldest first;
        // the lone ones are only probed.
        for (size_t i = 0; i < 11; ++i) {
            if (i == 10) {
                EXPECT_EQ(cache.Cached(), 10u);
                // Three active connections make 3 + 11 = 14 when the eleventh goes in, which is
                // over the soft limit of 10.
                cache.AddActive(3);
            }
            auto connection = MakeHolder<TConnCache::TConnection>(&cache, std::move(pairs.Ours[i]), nullptr, keys[i]);
            cache.Release(connection);
        }
        // The pass runs on its own, so the count is polled every 10 ms, up to 1000 times.
        for (int i = 0; i < 1000 && cache.Cached() != 8; ++i) {
            usleep(10000);
        }
        EXPECT_EQ(cache.Cached(), 8u) << "the pass within 10 s";
        EXPECT_FALSE(PeerSeesEof(pairs.Peers[1], 0)) << "the live lone connection was closed";
        for (size_t i = 2; i < 11; ++i) {
            // Pairs 2 and 3 are key 1's two oldest, so their peers must see the end within 5 s.
            // All others are checked with no wait and must still be open.
            EXPECT_EQ(PeerSeesEof(pairs.Peers[i], i < 4 ? 5000 : 0), i < 4) << i;
        }
        // Takes back the three active connections counted above.
        cache.AddActive(-3);
    }

    TEST(HttpsCache, LimitRefusesAtOnce) {
        // A soft limit of 0 and a hard limit of 2; three active connections are over the hard
        // limit.
        TConnCache cache(0, 2);
        cache.AddActive(3);
        THolder<NKiv::TResponseError> error;
        // Over the limit, Connect refuses before trying, with an error of type 0 and the limit
        // text.
        EXPECT_FALSE(cache.Connect(nullptr, "https://h/", nullptr, 0, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->Type, 0);
        EXPECT_EQ(error->Text, "kiv::https output connections limit reached");
        cache.AddActive(-3);
        // Under the limit again, with no resolved address and key 7, the connect is attempted and
        // fails with the connection text.
        EXPECT_FALSE(cache.Connect(nullptr, "https://h/", nullptr, 7, &error));
        EXPECT_EQ(error->Text, "directo connection failed");
    }

    TEST(HttpsException, Texts) {
        const struct {
            int Error;
            const char* Text;
        } types[] = {
            {SSL_ERROR_SSL, "SSL_ERROR_SSL"},
            {SSL_ERROR_WANT_READ, "SSL_ERROR_WANT_READ"},
            {SSL_ERROR_WANT_WRITE, "SSL_ERROR_WANT_WRITE"},
            {SSL_ERROR_WANT_X509_LOOKUP, "SSL_ERROR_WANT_X509_LOOKUP"},
            {SSL_ERROR_SYSCALL, "SSL_ERROR_SYSCALL ret: 0, errno: 104"},
            {SSL_ERROR_ZERO_RETURN, "SSL_ERROR_ZERO_RETURN"},
            {SSL_ERROR_WANT_CONNECT, "SSL_ERROR_WANT_CONNECT"},
            {SSL_ERROR_WANT_ACCEPT, "SSL_ERROR_WANT_ACCEPT"},
            {99, ""},
        };
        for (const auto& t : types) {
            // Only SSL_ERROR_SYSCALL adds the return value and errno to its name; a code outside
            // the table gives an empty text.
            EXPECT_EQ(SslErrorTypeText(t.Error, 0, 104), t.Text);
        }
        // A message made empty and filled puts the location first; with an
        // empty error queue the OpenSSL text ends with the line end.
        try {
            throw TThrowLocation{HttpsLocation, 1013} + TSslException() << "no connection provided";
        } catch (const TSslException& e) {
            EXPECT_STREQ(e.what(), "library/cpp/kiv/https:1013: no connection provided");
        }
        try {
            throw TThrowLocation{HttpsLocation, 777} + TSslException("SSL_CTX_new(client)");
        } catch (const TSslException& e) {
            EXPECT_STREQ(e.what(), "SSL_CTX_new(client)\nlibrary/cpp/kiv/https:777: ");
        }
    }

    TEST(HttpsException, InfoLines) {
        // A fresh SSL object that has not started a handshake, so every state text below is
        // "before SSL initialization".
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        // The side bits choose the prefix: connect, accept, or "undefined" for neither. For an
        // exit, a return of 0 reads "failed in", a negative one "error in", and a positive one
        // gives no line.
        EXPECT_EQ(SslInfoLine(ssl, SSL_ST_CONNECT | SSL_CB_LOOP, 1), "SSL_connect:before SSL initialization");
        EXPECT_EQ(SslInfoLine(ssl, SSL_ST_ACCEPT | SSL_CB_EXIT, 0), "SSL_accept:failed in before SSL initialization");
        EXPECT_EQ(SslInfoLine(ssl, SSL_ST_CONNECT | SSL_CB_EXIT, -1), "SSL_connect:error in before SSL initialization");
        EXPECT_EQ(SslInfoLine(ssl, SSL_ST_CONNECT | SSL_CB_EXIT, 1), "");
        EXPECT_EQ(SslInfoLine(ssl, SSL_CB_LOOP, 1), "undefined:before SSL initialization");
        // For an alert, the high byte of the value is the level (1 warning, 2 fatal) and the low
        // byte is the description (48 "unknown CA", 0 "close notify").
        EXPECT_EQ(SslInfoLine(ssl, SSL_CB_READ_ALERT, (2 << 8) | 48), "SSL3 alert read fatal:unknown CA");
        EXPECT_EQ(SslInfoLine(ssl, SSL_CB_WRITE_ALERT, (1 << 8) | 0), "SSL3 alert write warning:close notify");
        // A handshake start is not reported.
        EXPECT_EQ(SslInfoLine(ssl, SSL_CB_HANDSHAKE_START, 1), "");
        // The connection is freed before the context it was made from.
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
}  // namespace
