// The HTTPS client against real TLS peers: nginx, openssl s_server and the
// Python peer of testing/tls_peer.py, with certificates made for the run.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "library/cpp/http/io/limits.h"
#include "library/cpp/kiv/http/conn_manager.h"
#include "library/cpp/kiv/job_queue.h"
#include "library/cpp/kiv/http/options.h"
#include "library/cpp/kiv/http/testing/server.h"
#include "library/cpp/kiv/https/options.h"
#include "library/cpp/kiv/https/protocols.h"
#include "library/cpp/kiv/https/testing/cert_suite.h"
#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/testing/sockets.h"

namespace {
    using namespace NKiv::NHttps;
    using NHttpsTesting::TCerts;
    using NHttpsTesting::TSslNginx;
    using NHttpsTesting::TTlsPeer;

    constexpr ui64 Second = 1000000;

    NKiv::TResponseRef Await(const NKiv::THandleRef& handle, ui64 seconds = 20) {
        NKiv::TResponseRef answer;
        EXPECT_TRUE(handle->Wait(answer, NKiv::DeadlineAfter(seconds * Second)));
        if (!answer) {
            answer = MakeHolder<NKiv::TResponse>();
            answer->Error = MakeHolder<NKiv::TResponseError>();
            answer->Error->Text = "no answer";
        }
        return answer;
    }

    NKiv::TResponseRef Ask(const TString& addr, const TString& data = "") {
        return Await(NKiv::Request(NKiv::TMessage(addr, data)));
    }

    TString Url(const char* scheme, const std::string& host, ui16 port, const char* service,
                const std::string& userInfo = "") {
        return TString(scheme) + "://" + (userInfo.empty() ? "" : userInfo + "@").c_str() + host.c_str() + ":" +
               std::to_string(port).c_str() + "/" + service;
    }

    std::string Error(const NKiv::TResponse& answer) {
        if (!answer.Error) {
            return "ok";
        }
        return std::to_string(answer.Error->Type) + "/" + std::to_string(answer.Error->Code) + "/" +
               answer.Error->Text.c_str();
    }

    bool Contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    class HttpsClient: public NHttpsTesting::TCertSuite {
    protected:
        void TearDown() override {
            HttpsOptions.RedirectionNotError.store(false);
            HttpsOptions.CheckCertificateHostname.store(false);
            HttpsOptions.ClientPrivateKeyPassword = "";
        }
    };

    TEST_F(HttpsClient, ThreeSchemesAgainstNginx) {
        TSslNginx nginx(*Certs_);
        const struct {
            TString Addr;
            TString Data;
            std::string Error;
            TString Body;
        } cases[] = {
            {Url("https", "localhost", nginx.Port(), "fixed"), "", "ok", "fixed body"},
            {Url("https", "127.0.0.1", nginx.Port(), "hundred"), "", "ok", TString(100, 'h')},
            {Url("https", "[::1]", nginx.Port(), "fixed"), "", "ok", "fixed body"},
            {Url("posts", "127.0.0.1", nginx.Port(), "fixed"), "a=b", "ok", "fixed body"},
            {Url("fulls", "127.0.0.1", nginx.Port(), "ignored"), "GET /fixed HTTP/1.1\r\nHost: localhost\r\n\r\n", "ok",
             "fixed body"},
            {Url("https", "127.0.0.1", nginx.Port(), "missing"), "", "2/404/request failed(HTTP/1.1 404 Not Found)", ""},
            {Url("https", "127.0.0.1", nginx.Port(), "moved"), "", "2/302/request failed(HTTP/1.1 302 Moved Temporarily)",
             ""},
        };
        for (const auto& c : cases) {
            const auto answer = Ask(c.Addr, c.Data);
            EXPECT_EQ(Error(*answer), c.Error) << c.Addr;
            if (c.Error == "ok") {
                EXPECT_EQ(answer->Data, c.Body) << c.Addr;
                EXPECT_TRUE(TStringBuf(answer->FirstLine).StartsWith("HTTP/1.1 200")) << c.Addr;
            }
        }
        HttpsOptions.RedirectionNotError.store(true);
        EXPECT_EQ(Error(*Ask(Url("https", "127.0.0.1", nginx.Port(), "moved"))), "ok");
        EXPECT_EQ(Error(*Ask(Url("https", "127.0.0.1", nginx.Port(), "missing"))),
                  "2/404/request failed(HTTP/1.1 404 Not Found)");
    }

    TEST_F(HttpsClient, SecondRequestReusesConnectionWithoutHandshake) {
        TTlsPeer peer(*Certs_, "localhost", "count");
        const TString addr = Url("https", "127.0.0.1", peer.Port(), "x");
        // The peer answers with the number of handshakes it has made; its
        // TLS 1.3 session tickets are pending on the kept connection.
        EXPECT_EQ(Ask(addr)->Data, "1");
        EXPECT_EQ(Ask(addr)->Data, "1");
        EXPECT_EQ(Ask(addr)->Data, "1");

        TSslNginx nginx(*Certs_);
        const TString conn = Url("https", "127.0.0.1", nginx.Port(), "conn");
        const TString first = Ask(conn)->Data;
        EXPECT_EQ(Ask(conn)->Data, first);
    }

    TEST_F(HttpsClient, ClosedOrNotifiedOrDirtyConnectionsAreNotReused) {
        for (const char* mode : {"close-after", "notify-after", "extra"}) {
            TTlsPeer peer(*Certs_, "localhost", mode);
            const TString addr = Url("https", "127.0.0.1", peer.Port(), "x");
            EXPECT_EQ(Ask(addr)->Data, "1") << mode;
            usleep(500000);  // the peer closes 0.2 s after its answer
            EXPECT_EQ(Ask(addr)->Data, "2") << mode;
        }
    }

    TEST_F(HttpsClient, BodiesCutShortOrEndedByTheConnection) {
        const struct {
            const char* Mode;
            std::string Error;
            TString Body;
        } cases[] = {
            {"short-notify", "0/0/(kexception) not full content: 4 bytes from 10", ""},
            {"short-abrupt", "0/0/(kexception) not full content: 4 bytes from 10", ""},
            {"until-close", "ok", "body to the end"},
        };
        for (const auto& c : cases) {
            TTlsPeer peer(*Certs_, "localhost", c.Mode);
            const auto answer = Ask(Url("https", "127.0.0.1", peer.Port(), "x"));
            EXPECT_EQ(Error(*answer), c.Error) << c.Mode;
            EXPECT_EQ(answer->Data, c.Body) << c.Mode;
        }
    }

    // The HTTPS client takes the status lines that the plain client takes
    // and refuses the others alike: an answer that is valid over one
    // transport is valid over the other.
    TEST_F(HttpsClient, StatusLinesAreReadAsThePlainClientReadsThem) {
        // The peers answer with the line that the request's target spells.
        TTlsPeer tls(*Certs_, "localhost", "status-target");
        TTlsPeer plain(*Certs_, "localhost", "plain+status-target");
        const auto percentEncoded = [](const std::string& line) {
            std::string encoded;
            for (const char c : line) {
                static const char digits[] = "0123456789ABCDEF";
                encoded += '%';
                encoded += digits[static_cast<unsigned char>(c) >> 4];
                encoded += digits[c & 15];
            }
            return encoded;
        };
        const std::string badFirstLine = "Cannot parse first line: ";
        const struct {
            const char* Name;
            std::string Line;
            std::string Want;  // "ok", the start of the error record, or a part of its text
        } rows[] = {
            {"status line", "HTTP/1.1 200 OK", "ok"},
            {"no reason", "HTTP/1.1 200", "ok"},
            {"version 1.0", "HTTP/1.0 200 Fine", "ok"},
            // We speak HTTP/1.x alone, and say which version we refused.
            {"version 5.6", "HTTP/5.6 200 OK", "http version not supported: HTTP/5.6"},
            {"version 2.0", "HTTP/2.0 200 OK", "http version not supported: HTTP/2.0"},
            {"version 0.9", "HTTP/0.9 200 OK", "http version not supported: HTTP/0.9"},
            {"version 1.10", "HTTP/1.10 200 OK", badFirstLine},
            {"error status", "HTTP/1.1 404 Not found", "2/404/"},
            {"XTTP", "XTTP/1.1 200 OK", badFirstLine},
            {"garbage", "garbage 200 OK", badFirstLine},
            {"no version number", "HTTP 200 OK", badFirstLine},
            {"lower-case version", "http/1.1 200 OK", badFirstLine},
            {"two blanks", "HTTP/1.1  200 OK", badFirstLine},
            {"no major version", "HTTP/.1 200 OK", badFirstLine},
            {"DEL after the version", "HTTP/1.1\x7f 404 X", badFirstLine},
            {"NUL after the version", std::string("HTTP/1.1\0 404 X", 15), badFirstLine},
            {"four-digit status", "HTTP/1.1 0200 OK", badFirstLine},
            {"request line", "GET /x HTTP/1.1", badFirstLine},
            {"bare CR in the reason", "HTTP/1.1 200 O\rK", "bare CR in http line"},
            {"NUL in a header value", std::string("HTTP/1.1 200 OK\r\nX: a\0b", 23), "NUL in http header value"},
        };
        for (const auto& row : rows) {
            for (const auto& [scheme, port] : {std::pair{"https", tls.Port()}, std::pair{"http", plain.Port()}}) {
                const auto answer = Ask(Url(scheme, "127.0.0.1", port, percentEncoded(row.Line).c_str()));
                const std::string error = Error(*answer);
                if (row.Want == "ok") {
                    EXPECT_EQ(error, "ok") << row.Name << " over " << scheme;
                    EXPECT_EQ(answer->Data, "st") << row.Name << " over " << scheme;
                } else {
                    EXPECT_TRUE(error.starts_with(row.Want) || (error.starts_with("0/0/") && Contains(error, row.Want)))
                        << row.Name << " over " << scheme << ": " << error;
                }
            }
        }
    }

    // An answer's LZMA header decides the decoder's table before a byte is
    // decoded: lc + lp above 4 (6 MiB at lc 8, lp 4) is refused.
    TEST_F(HttpsClient, LzmaAnswerWithAHeaderThatAsksTooMuchIsRefused) {
        const struct {
            const char* Mode;
            std::string Error;  // a part of it
            TString Body;
        } cases[] = {
            {"k-lzma:", "ok", "lzma body"},
            {"k-lzma:2c000001000000000000", "lzma error(4)", ""},
        };
        for (const auto& c : cases) {
            TTlsPeer peer(*Certs_, "localhost", c.Mode);
            const auto answer = Ask(Url("https", "127.0.0.1", peer.Port(), "x"));
            EXPECT_TRUE(Contains(Error(*answer), c.Error)) << c.Mode << ": " << Error(*answer);
            EXPECT_EQ(answer->Data, c.Body) << c.Mode;
        }
    }

    TEST_F(HttpsClient, CertificatesAreVerified) {
        const struct {
            const char* Cert;
            const char* Host;
            const char* Failure;  // null: accepted
        } cases[] = {
            {"localhost", "127.0.0.1", nullptr},
            {"localhost", "localhost", nullptr},
            {"expired", "127.0.0.1", "certificate has expired"},
            {"foreign", "127.0.0.1", "unable to get local issuer certificate"},
            {"self", "127.0.0.1", "self-signed certificate"},
            {"other", "127.0.0.1", "IP address mismatch"},
            {"other", "localhost", "hostname mismatch"},
            {"altonly", "127.0.0.1", "IP address mismatch"},
            {"wildcard", "localhost", "hostname mismatch"},
        };
        for (const auto& c : cases) {
            TTlsPeer peer(*Certs_, c.Cert, "count");
            const auto answer = Ask(Url("https", c.Host, peer.Port(), "x"));
            if (!c.Failure) {
                EXPECT_EQ(Error(*answer), "ok") << c.Cert << " " << c.Host;
                continue;
            }
            ASSERT_TRUE(answer->Error) << c.Cert << " " << c.Host;
            EXPECT_EQ(answer->Error->Type, 0);
            const std::string text = answer->Error->Text.c_str();
            EXPECT_TRUE(Contains(text, "BIO_do_handshake(client)")) << text;
            EXPECT_TRUE(Contains(text, c.Failure)) << c.Cert << " " << c.Host << ": " << text;
        }
    }

    TEST_F(HttpsClient, OwnNameCheckRefusesWhatTheSubjectAltNameDoesNotName) {
        // OpenSSL accepts localhost for "localhost"; the extra check agrees.
        // It reads only the DNS names, so the same certificate reached at its
        // IP address, which OpenSSL accepts by the address entry, is refused.
        HttpsOptions.CheckCertificateHostname.store(true);
        TTlsPeer good(*Certs_, "localhost", "count");
        EXPECT_EQ(Error(*Ask(Url("https", "localhost", good.Port(), "x"))), "ok");
        const auto refused = Ask(Url("https", "127.0.0.1", good.Port(), "x"));
        ASSERT_TRUE(refused->Error);
        EXPECT_EQ(refused->Error->Type, 0);
        EXPECT_TRUE(Contains(Error(*refused), "CheckCertHostname(client)")) << Error(*refused);
    }

    TEST_F(HttpsClient, CAFileSetAfterTheFirstRequestHasNoEffect) {
        TTlsPeer trusted(*Certs_, "localhost", "count");
        TTlsPeer foreign(*Certs_, "foreign", "count");
        // The client context exists from this request on.
        EXPECT_EQ(Error(*Ask(Url("https", "127.0.0.1", trusted.Port(), "x"))), "ok");
        ASSERT_TRUE(SetHttpsOption("CAFile", Certs_->Path("foreignca.pem").c_str()));
        // New connections: full handshakes, still against the test CA.
        TTlsPeer again(*Certs_, "localhost", "count");
        EXPECT_EQ(Error(*Ask(Url("https", "127.0.0.1", again.Port(), "x"))), "ok");
        const auto refused = Ask(Url("https", "127.0.0.1", foreign.Port(), "x"));
        EXPECT_TRUE(Contains(Error(*refused), "unable to get local issuer certificate")) << Error(*refused);
        ASSERT_TRUE(SetHttpsOption("CAFile", Certs_->Path("ca.pem").c_str()));
    }

    TEST_F(HttpsClient, ContextThatCannotBeMadeAnswersTheRequest) {
        // The context is made once per process: the failures run in a child.
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        const std::string command = std::string("/usr/bin/env HTTPS_CONTEXT_CHILD=1 /usr/bin/timeout 120 ") + self +
                                    " --gtest_filter=HttpsClientChild.ContextFailures > child.txt 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(Certs_->Path("child.txt"));
        const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(Contains(output, "[       OK ] HttpsClientChild.ContextFailures")) << output;
    }

    TEST_F(HttpsClient, ClientTraceWritesTheHandshakeStates) {
        TTlsPeer peer(*Certs_, "localhost", "count");
        TTlsPeer foreign(*Certs_, "foreign", "count");
        for (const bool on : {false, true}) {
            HttpsOptions.EnableSslClientDebug.store(on);
            // Each row by another name: a new connection with a full handshake.
            const char* host = on ? "localhost" : "127.0.0.1";
            std::string good;
            std::string refused;
            const std::string trace = NHttpsTesting::StandardErrorOf([&] {
                good = Error(*Ask(Url("https", host, peer.Port(), "x")));
                refused = Error(*Ask(Url("https", host, foreign.Port(), "x")));
            });
            HttpsOptions.EnableSslClientDebug.store(false);
            EXPECT_EQ(good, "ok");
            EXPECT_TRUE(Contains(refused, "unable to get local issuer certificate")) << refused;
            EXPECT_EQ(Contains(trace, "SSL_connect:SSLv3/TLS write client hello\n"), on) << trace;
            EXPECT_EQ(Contains(trace, "SSL3 alert write fatal:unknown CA\n"), on) << trace;
            EXPECT_EQ(Contains(trace, "SSL_connect:"), on) << trace;
        }
    }

    TEST_F(HttpsClient, CAPathFindsTheIssuerByItsHashLink) {
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        TTlsPeer trusted(*Certs_, "localhost", "count");
        TTlsPeer foreign(*Certs_, "foreign", "count");
        const struct {
            const char* Folder;
            bool Hashed;
            const char* Trusted;  // a part of the answer's error; "ok" for none
            const char* Foreign;
        } cases[] = {
            {"hashed", true, "ok", "unable to get local issuer certificate"},
            // The CA is there, but OpenSSL looks it up by its hash name only.
            {"plain", false, "unable to get local issuer certificate", "unable to get local issuer certificate"},
        };
        for (const auto& c : cases) {
            const std::string folder = Certs_->Path(c.Folder);
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            {
                std::ifstream in(Certs_->Path("ca.pem"));
                std::ofstream(folder + "/ca.pem") << in.rdbuf();
            }
            if (c.Hashed) {
                ASSERT_EQ(std::system(("/usr/bin/openssl rehash " + folder).c_str()), 0);
            }
            // The context is made once per process, from the options of its first request.
            const std::string out = NHttpTesting::RunCommand(
                "/usr/bin/env HTTPS_CAPATH_CHILD='" + folder + " " + std::to_string(trusted.Port()) + " " +
                std::to_string(foreign.Port()) + "' /usr/bin/timeout 60 " + self +
                " --gtest_filter=HttpsClientChild.CAPath 2>&1");
            const auto line = [&](const std::string& name) {
                const size_t at = out.find(name + ": ");
                return at == std::string::npos ? out : out.substr(at + name.size() + 2, out.find('\n', at) - at - name.size() - 2);
            };
            EXPECT_TRUE(Contains(line("trusted"), c.Trusted)) << c.Folder << ": " << out;
            EXPECT_TRUE(Contains(line("foreign"), c.Foreign)) << c.Folder << ": " << out;
        }
    }

    TEST_F(HttpsClient, ClientCertificateFromUserInformation) {
        TSslNginx nginx(*Certs_);
        const auto dn = [&](const std::string& userInfo) {
            return Ask(Url("https", "127.0.0.1", nginx.Port(), "dn", userInfo))->Data;
        };
        const auto conn = [&](const std::string& userInfo) {
            return Ask(Url("https", "127.0.0.1", nginx.Port(), "conn", userInfo))->Data;
        };
        const std::string identity = "cert=client.pem;key=client.key";
        EXPECT_EQ(dn(identity), "[CN=kiv test client]");
        // Each identity keeps connections of its own.
        EXPECT_EQ(dn(""), "[]");
        EXPECT_EQ(dn(identity), "[CN=kiv test client]");
        const TString withCert = conn(identity);
        const TString without = conn("");
        EXPECT_NE(withCert, without);
        EXPECT_EQ(conn(identity), withCert);
        EXPECT_EQ(conn(""), without);

        // A protected key opens with "ClientPrivateKeyPassword" only.
        const std::string protectedKey = "cert=client.pem;key=client-protected.key";
        const auto refused = Ask(Url("https", "127.0.0.1", nginx.Port(), "dn", protectedKey));
        EXPECT_TRUE(Contains(Error(*refused), "SSL_use_PrivateKey_file(client)")) << Error(*refused);
        ASSERT_TRUE(SetHttpsOption("ClientPrivateKeyPassword", "secret"));
        EXPECT_EQ(dn(protectedKey), "[CN=kiv test client]");
    }

    TEST_F(HttpsClient, ClientCertificateByEncodedAbsolutePaths) {
        TSslNginx nginx(*Certs_);
        const std::string encoded =
            "cert=" + Certs_->EncodedPath("client.pem") + ";key=" + Certs_->EncodedPath("client.key");
        EXPECT_EQ(Ask(Url("https", "127.0.0.1", nginx.Port(), "dn", encoded))->Data, "[CN=kiv test client]") << encoded;
        // A stray "%" is refused, not guessed at.
        const auto refused = Ask(Url("https", "127.0.0.1", nginx.Port(), "dn", "cert=client%.pem;key=client.key"));
        EXPECT_TRUE(Contains(Error(*refused), "bad percent-encoding")) << Error(*refused);
    }

    TEST_F(HttpsClient, CancelEndsAWaitingRequest) {
        for (const char* mode : {"stall-answer", "stall-tls"}) {
            TTlsPeer peer(*Certs_, "localhost", mode);
            NKiv::THandleRef handle = NKiv::Request(NKiv::TMessage(Url("https", "127.0.0.1", peer.Port(), "x"), ""));
            usleep(200000);
            handle->Cancel();
            const auto answer = Await(handle, 10);
            EXPECT_EQ(Error(*answer), "1/0/canceled") << mode;
        }
    }

    TEST_F(HttpsClient, FailuresBeforeAndAfterQueuing) {
        struct TCallback: NKiv::IAnswerCallback {
            void OnAnswer(NKiv::THandle*) override { ++Answers; }
            void OnWaitDone() override {}
            void OnHandleDestroyed(NKiv::THandle*) override { ++Destroyed; }
            std::atomic<int> Answers{0};
            std::atomic<int> Destroyed{0};
        } callback;
        NKiv::IProtocol* https = HttpsProtocol<TRequestGet>();
        EXPECT_THROW(https->ScheduleRequest(NKiv::TMessage("https://127.0.0.1:70000/x", ""), &callback, nullptr),
                     TFromStringException);
        EXPECT_THROW(https->ScheduleRequest(NKiv::TMessage("https://no-such-host.invalid/x", ""), &callback, nullptr),
                     kexception);
        EXPECT_EQ(callback.Answers.load(), 0);
        EXPECT_EQ(callback.Destroyed.load(), 0);

        // Nobody listens on a fresh kernel port: the text names the address
        // without its user information.
        const ui16 port = NKivTesting::KernelPort();
        const auto answer = Ask(Url("https", "127.0.0.1", port, "x", "cert=client.pem;key=client.key"));
        EXPECT_EQ(Error(*answer), "0/0/can not connect to " + std::string(Url("https", "127.0.0.1", port, "x")));
    }

    TEST_F(HttpsClient, SchemesAndOptionNames) {
        EXPECT_EQ(HttpsProtocol<TRequestGet>()->Scheme(), "https");
        EXPECT_EQ(HttpsProtocol<TRequestPost>()->Scheme(), "posts");
        EXPECT_EQ(HttpsProtocol<TRequestFull>()->Scheme(), "fulls");
        for (NKiv::IProtocol* p : {HttpsProtocol<TRequestGet>(), HttpsProtocol<TRequestPost>(), HttpsProtocol<TRequestFull>()}) {
            EXPECT_TRUE(p->SetOption("RedirectionNotError", "false"));
            EXPECT_FALSE(p->SetOption("redirectionnoterror", "false"));
        }
        EXPECT_EQ(NKiv::ProtocolFactory()->Protocol("fulls"), HttpsProtocol<TRequestFull>());
    }

    // Both clients against one scripted peer (raw_peer.py), over plain TCP
    // and over TLS: an answer valid over one transport is read alike over
    // the other.
    struct TTransport {
        const char* Get;   // the scheme of built GETs
        const char* Post;  // of built POSTs
        const char* Full;  // of complete requests
        bool Tls;
    };
    constexpr TTransport Transports[] = {{"http", "post", "full", false}, {"https", "posts", "fulls", true}};

    class HttpClients: public HttpsClient {
    protected:
        std::unique_ptr<NHttpTesting::TRawPeer> Peer(const TTransport& transport, const std::string& script) {
            std::vector<std::string> options;
            if (transport.Tls) {
                options = {"--tls", Certs_->Path("localhost.pem"), Certs_->Path("localhost.key")};
            }
            return std::make_unique<NHttpTesting::TRawPeer>(HTTP_RAW_PEER, script, options);
        }

        static TString Header(const NKiv::TResponse& answer, TStringBuf name) {
            for (const THttpHeaderField& field : answer.Headers) {
                if (field.Name() == name) {
                    return field.Value();
                }
            }
            return "none";
        }
    };

    const TString HeadRequest = "HEAD /x HTTP/1.1\r\nHost: localhost\r\n\r\n";

    // An answer to HEAD ends with its head, whatever its headers say (RFC 9110
    // 9.3.2); the connection then carries the next request. A Content-Length
    // of what the answer stands for passes the body limit: no body follows.
    TEST_F(HttpClients, AnswerToHeadEndsWithItsHead) {
        const std::string get = R"(["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nget"])";
        const std::string script =
            R"([[["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"],
                 ["read"], ["send", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"],
                 ["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 3221225472\r\n\r\n"],
                 ["read"], ["send", "HTTP/1.1 200 OK\r\n\r\n"], )" + get + R"(],
                [["read"], ["send", "HTTP/1.1 500 Not the first connection\r\nContent-Length: 0\r\n\r\n"]]])";
        for (const TTransport& transport : Transports) {
            const auto peer = Peer(transport, script);
            const TString full = Url(transport.Full, "127.0.0.1", peer->Port(), "");
            const struct {
                const char* Name;
                TString Length;
            } heads[] = {{"a length", "10"}, {"chunked", "none"}, {"a length over the body limit", "3221225472"},
                         {"neither", "none"}};
            for (const auto& head : heads) {
                const auto answer = Ask(full, HeadRequest);
                EXPECT_EQ(Error(*answer), "ok") << head.Name << " over " << transport.Full;
                EXPECT_EQ(answer->Data, "") << head.Name << " over " << transport.Full;
                EXPECT_EQ(Header(*answer, "Content-Length"), head.Length) << head.Name << " over " << transport.Full;
            }
            // The heads ended where they did: the same connection answers next.
            const auto next = Ask(Url(transport.Get, "127.0.0.1", peer->Port(), "x"));
            EXPECT_EQ(Error(*next), "ok") << transport.Get;
            EXPECT_EQ(next->Data, "get") << transport.Get;
        }
    }

    TEST_F(HttpClients, AnswerToHeadFromNginx) {
        TSslNginx tls(*Certs_);
        NHttpTesting::TNginx plain;
        for (const auto& [transport, port] : {std::pair{Transports[0], plain.Port()}, std::pair{Transports[1], tls.Port()}}) {
            const TString conn = Url(transport.Get, "127.0.0.1", port, "conn");
            const TString first = Ask(conn)->Data;
            const auto head = Ask(Url(transport.Full, "127.0.0.1", port, ""), "HEAD /fixed HTTP/1.1\r\nHost: localhost\r\n\r\n");
            EXPECT_EQ(Error(*head), "ok") << transport.Full;
            EXPECT_EQ(head->Data, "") << transport.Full;
            EXPECT_EQ(Header(*head, "Content-Length"), "10") << transport.Full;
            // Still the one kept connection.
            EXPECT_EQ(Ask(conn)->Data, first) << transport.Get;
        }
    }

    // Python's http.server, over plain TCP and over TLS, answers HEAD with
    // the head of its GET answer.
    TEST_F(HttpClients, AnswerToHeadFromPythonHttpServer) {
        NHttpTesting::TTempDir dir;
        std::ofstream(dir.Path() + "/f") << "file";
        const std::string server =
            "import http.server, ssl, sys\n"
            "handler = http.server.SimpleHTTPRequestHandler\n"
            "handler.protocol_version = 'HTTP/1.1'\n"
            "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), lambda *a: handler(*a, directory=sys.argv[1]))\n"
            "if len(sys.argv) > 2:\n"
            "    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
            "    context.load_cert_chain(sys.argv[2], sys.argv[3])\n"
            "    server.socket = context.wrap_socket(server.socket, server_side=True)\n"
            "print(server.server_address[1], flush=True)\n"
            "server.serve_forever()\n";
        for (const TTransport& transport : Transports) {
            std::vector<std::string> argv{"/usr/bin/timeout", "60", "/usr/bin/python3", "-c", server, dir.Path()};
            if (transport.Tls) {
                argv.push_back(Certs_->Path("localhost.pem"));
                argv.push_back(Certs_->Path("localhost.key"));
            }
            NHttpTesting::TChild child(argv);
            const ui16 port = static_cast<ui16>(std::atoi(child.Line().c_str()));
            const auto head = Ask(Url(transport.Full, "127.0.0.1", port, ""), "HEAD /f HTTP/1.1\r\nHost: localhost\r\n\r\n");
            EXPECT_EQ(Error(*head), "ok") << transport.Full;
            EXPECT_EQ(head->Data, "") << transport.Full;
            EXPECT_EQ(Header(*head, "Content-Length"), "4") << transport.Full;
            EXPECT_EQ(Ask(Url(transport.Get, "127.0.0.1", port, "f"))->Data, "file") << transport.Get;
        }
    }

    // Interim answers (100, 103...) come before the final one and are skipped
    // (RFC 9110 15.2), up to a bound.
    TEST_F(HttpClients, InterimAnswersAreSkippedUpToABound) {
        const std::string final = "HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok";
        const auto interims = [](int n) {
            std::string text;
            for (int i = 0; i < n; ++i) {
                text += i % 2 ? "HTTP/1.1 103 Early Hints\\r\\nLink: </s>; rel=preload\\r\\n\\r\\n" : "HTTP/1.1 100 Continue\\r\\n\\r\\n";
            }
            return text;
        };
        const struct {
            int Interim;
            std::string Want;
        } cases[] = {
            {2, "ok"},
            {int(NHttpLimits::MaxInterimAnswers), "ok"},
            {int(NHttpLimits::MaxInterimAnswers) + 1, "too many interim http answers"},
        };
        for (const TTransport& transport : Transports) {
            for (const auto& c : cases) {
                const auto peer = Peer(transport, R"([[["read"], ["send", ")" + interims(c.Interim) + final + R"("]]])");
                const auto answer = Ask(Url(transport.Get, "127.0.0.1", peer->Port(), "x"));
                const std::string error = Error(*answer);
                EXPECT_TRUE(c.Want == "ok" ? error == "ok" && answer->Data == "ok" : Contains(error, c.Want))
                    << c.Interim << " over " << transport.Get << ": " << error;
            }
        }
    }

    // Content-coding names are case-insensitive, "x-gzip" is "gzip" (RFC 9110
    // 8.4.1) and "deflate" comes zlib-wrapped or raw; a coding the client does
    // not know is refused, not handed over as the body.
    const struct {
        const char* Coding;
        const char* Format;  // "gzip", "zlib" or "raw": how zlib packed the text
        std::string Want;    // "ok", or a part of the error
    } CodingCases[] = {
        {"gzip", "gzip", "ok"},
        {"GZIP", "gzip", "ok"},
        {"x-gzip", "gzip", "ok"},
        {"deflate", "zlib", "ok"},
        {"deflate", "raw", "ok"},
        {"X-Deflate", "raw", "ok"},
        {"compress", "gzip", "Unsupported content-encoding method: compress"},
        {"zstd", "gzip", "Unsupported content-encoding method: zstd"},
    };

    TEST_F(HttpClients, ContentCodingNames) {
        for (const TTransport& transport : Transports) {
            for (const auto& c : CodingCases) {
                const auto peer = Peer(transport, std::string(R"([[["read"], ["coded", ")") + c.Coding + R"(", ")" +
                                                      c.Format + R"(", "coded text"]]])");
                const auto answer = Ask(Url(transport.Get, "127.0.0.1", peer->Port(), "x"));
                const std::string what = std::string(c.Coding) + " over " + c.Format + " by " + transport.Get;
                if (c.Want == "ok") {
                    EXPECT_EQ(Error(*answer), "ok") << what;
                    EXPECT_EQ(answer->Data, "coded text") << what;
                } else {
                    EXPECT_TRUE(Contains(Error(*answer), c.Want)) << what << ": " << Error(*answer);
                    EXPECT_EQ(answer->Data, "") << what;
                }
            }
        }
    }

    // nginx sends the files as they are, with the Content-Encoding the query names.
    TEST_F(HttpClients, ContentCodingNamesFromNginx) {
        TSslNginx tls(*Certs_);
        NHttpTesting::TNginx plain;
        const std::string text = "coded text from nginx";
        for (const std::string& dir : {plain.Dir(), tls.Dir()}) {
            for (const char* format : {"gzip", "zlib", "raw"}) {
                const std::string bits = TStringBuf(format) == "gzip" ? "31" : TStringBuf(format) == "zlib" ? "15" : "-15";
                ASSERT_EQ(std::system(("/usr/bin/python3 -c 'import sys, zlib; c = zlib.compressobj(6, zlib.DEFLATED, " +
                                       bits + "); sys.stdout.buffer.write(c.compress(b\"" + text + "\") + c.flush())' > " +
                                       dir + "/coded/" + format)
                                          .c_str()),
                          0);
            }
        }
        for (const auto& [transport, port] : {std::pair{Transports[0], plain.Port()}, std::pair{Transports[1], tls.Port()}}) {
            for (const auto& c : CodingCases) {
                const auto answer = Ask(Url(transport.Get, "127.0.0.1", port,
                                            (std::string("coded/") + c.Format + "?coding=" + c.Coding).c_str()));
                const std::string what = std::string(c.Coding) + " over " + c.Format + " by " + transport.Get;
                if (c.Want == "ok") {
                    EXPECT_EQ(Error(*answer), "ok") << what;
                    EXPECT_EQ(answer->Data, TString(text)) << what;
                } else {
                    EXPECT_TRUE(Contains(Error(*answer), c.Want)) << what << ": " << Error(*answer);
                }
            }
        }
    }

    // Where no content comes (the answer to HEAD, a 1xx, 204 or 304, a
    // length of 0, an empty chunked body) nothing is decoded, whatever the
    // coding names, as curl and Python's http.client take such answers. From a
    // raw peer, and from nginx, which names the coding a query asks for.
    TEST_F(HttpClients, NothingIsDecodedWhereNoContentComes) {
        NHttpTesting::TOptionScope<bool> plain(NKiv::NHttp::Http2Options.RedirectionNotError, true);
        HttpsOptions.RedirectionNotError.store(true);
        const char* const codings[] = {"br", "k-lzma", "zstd", "K-Bzip2", "x-gzip", "deflate"};
        const struct {
            const char* Name;
            std::string Head;  // the answer up to its coding
            std::string Rest;  // after it (each closes its connection)
            std::string Data;
        } answers[] = {
            {"HEAD", "HTTP/1.1 200 OK\\r\\n", "Connection: close\\r\\nContent-Length: 25\\r\\n\\r\\n", ""},
            {"304", "HTTP/1.1 304 Not Modified\\r\\n", "Connection: close\\r\\nContent-Length: 25\\r\\n\\r\\n", ""},
            {"204", "HTTP/1.1 204 No Content\\r\\n", "Connection: close\\r\\n\\r\\n", ""},
            {"length 0", "HTTP/1.1 200 OK\\r\\n", "Connection: close\\r\\nContent-Length: 0\\r\\n\\r\\n", ""},
            {"no chunk", "HTTP/1.1 200 OK\\r\\n",
             "Connection: close\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n0\\r\\n\\r\\n", ""},
            {"a 100 first", "HTTP/1.1 100 Continue\\r\\n",
             "\\r\\nHTTP/1.1 200 OK\\r\\nConnection: close\\r\\nContent-Length: 2\\r\\n\\r\\nok", "ok"},
        };
        // One peer a transport: each request asks for its answer by its
        // target, on a connection of its own, as no answer keeps one.
        std::string routes;
        int n = 0;
        for (const char* coding : codings) {
            for (const auto& a : answers) {
                routes += std::string(routes.empty() ? "" : ", ") + "\"/" + std::to_string(n++) + "\": \"" + a.Head +
                          "Content-Encoding: " + coding + "\\r\\n" + a.Rest + "\"";
            }
        }
        const std::string script = R"([[["read"], ["routed", {)" + routes + R"(}], ["close"]]])";
        for (const TTransport& transport : Transports) {
            const auto peer = Peer(transport, script);
            n = 0;
            for (const char* coding : codings) {
                for (const auto& a : answers) {
                    const std::string what = std::string(a.Name) + ", " + coding + " by " + transport.Get;
                    const std::string target = std::to_string(n++);
                    const auto got = a.Name == std::string("HEAD")
                                         ? Ask(Url(transport.Full, "127.0.0.1", peer->Port(), ""),
                                               ("HEAD /" + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n").c_str())
                                         : Ask(Url(transport.Get, "127.0.0.1", peer->Port(), target.c_str()));
                    EXPECT_EQ(Error(*got), "ok") << what;
                    EXPECT_EQ(got->Data, TString(a.Data)) << what;
                }
            }
        }
        TSslNginx tls(*Certs_);
        NHttpTesting::TNginx nginx;
        for (const std::string& dir : {nginx.Dir(), tls.Dir()}) {
            std::ofstream(dir + "/coded/some") << "not coded at all";
            std::ofstream(dir + "/coded/empty");
        }
        for (const auto& [transport, port] :
             {std::pair{Transports[0], nginx.Port()}, std::pair{Transports[1], tls.Port()}}) {
            const TString full = Url(transport.Full, "127.0.0.1", port, "");
            for (const char* coding : codings) {
                const std::string query = std::string("?coding=") + coding;
                const std::string what = std::string(coding) + " by " + transport.Get;
                const auto head =
                    Ask(full, ("HEAD /coded/some" + query + " HTTP/1.1\r\nHost: localhost\r\n\r\n").c_str());
                EXPECT_EQ(Error(*head), "ok") << "HEAD, " << what;
                EXPECT_EQ(Header(*head, "Content-Encoding"), TString(coding)) << "HEAD, " << what;
                // nginx answers 304 to the file's own time.
                const std::string since(Header(*head, "Last-Modified"));
                const auto notModified = Ask(full, ("GET /coded/some" + query + " HTTP/1.1\r\nHost: localhost\r\n" +
                                                    "If-Modified-Since: " + since + "\r\n\r\n")
                                                       .c_str());
                EXPECT_EQ(Error(*notModified), "ok") << "304, " << what;
                EXPECT_EQ(notModified->FirstLine, "HTTP/1.1 304 Not Modified") << what;
                EXPECT_EQ(Header(*notModified, "Content-Encoding"), TString(coding)) << "304, " << what;
                const auto empty = Ask(Url(transport.Get, "127.0.0.1", port, ("coded/empty" + query).c_str()));
                EXPECT_EQ(Error(*empty), "ok") << "empty file, " << what;
                EXPECT_EQ(empty->Data, "") << "empty file, " << what;
                EXPECT_EQ(Header(*empty, "Content-Length"), "0") << "empty file, " << what;
            }
        }
    }

    // A 304 may carry the Content-Length of what it stands for (RFC 9110
    // 8.6): no body follows, so no body limit applies, and the connection
    // carries the next request (kept by both clients for a success: a 304
    // is one with "RedirectionNotError").
    TEST_F(HttpClients, NoBodyLimitWhereNoBodyComes) {
        NHttpTesting::TOptionScope<bool> plain(NKiv::NHttp::Http2Options.RedirectionNotError, true);
        HttpsOptions.RedirectionNotError.store(true);
        const std::string script =
            R"([[["read"], ["send", "HTTP/1.1 304 Not Modified\r\nContent-Length: 3221225472\r\n\r\n"],
                 ["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nget"]],
                [["read"], ["send", "HTTP/1.1 500 Not the first connection\r\nContent-Length: 0\r\n\r\n"]]])";
        for (const TTransport& transport : Transports) {
            const auto peer = Peer(transport, script);
            const TString addr = Url(transport.Get, "127.0.0.1", peer->Port(), "x");
            NKiv::TMessage message(addr, "");
            message.MaxAnswerBytes = 1024;
            const auto notModified = Await(NKiv::Request(message));
            EXPECT_EQ(Error(*notModified), "ok") << transport.Get;
            EXPECT_EQ(notModified->FirstLine, "HTTP/1.1 304 Not Modified") << transport.Get;
            const auto next = Ask(addr);
            EXPECT_EQ(Error(*next), "ok") << transport.Get;
            EXPECT_EQ(next->Data, "get") << transport.Get;
        }
    }

    // A peer that closes every connection when its second request comes,
    // before any byte of an answer, as a server does whose keep-alive time
    // runs out as the request arrives.
    const char* const DropsTheSecondRequest =
        R"([[["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"], ["read"], ["close"]]])";

    // A request that went out on a connection from the cache and got no byte
    // of its answer goes out once more on a new connection when its method is
    // idempotent (RFC 9112 9.3.1.1); a POST fails as it did.
    TEST_F(HttpClients, IdempotentRequestsGoAgainOnANewConnection) {
        for (const TTransport& transport : Transports) {
            const auto peer = Peer(transport, DropsTheSecondRequest);
            const struct {
                TString Addr;
                TString Data;
                bool Idempotent;
            } requests[] = {
                {Url(transport.Get, "127.0.0.1", peer->Port(), "x"), "", true},
                {Url(transport.Full, "127.0.0.1", peer->Port(), ""), "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
                {Url(transport.Full, "127.0.0.1", peer->Port(), ""), "PUT /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\np", true},
                {Url(transport.Post, "127.0.0.1", peer->Port(), "x"), "p", false},
                {Url(transport.Full, "127.0.0.1", peer->Port(), ""), "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\np", false},
            };
            for (const auto& request : requests) {
                // Every other request goes out on the connection that the one
                // before left in the cache, which the peer drops.
                for (int i = 0; i < 4; ++i) {
                    const auto answer = Ask(request.Addr, request.Data);
                    const bool wantOk = request.Idempotent || i % 2 == 1;
                    EXPECT_EQ(Error(*answer) == "ok", wantOk)
                        << request.Addr << " " << request.Data << " #" << i << ": " << Error(*answer);
                    if (wantOk) {
                        EXPECT_EQ(answer->Data, "a") << request.Addr << " #" << i;
                    }
                }
            }
        }
    }

    // Holds the threads a client's requests wait on until it goes: what a
    // peer does meanwhile meets the client all at once. The plain client's
    // are the loops of its connections; the HTTPS client's, the job-queue
    // worker of this thread, held by a job that starts once the request
    // this thread scheduled before it waits.
    class TClientLoopsHeld: public NKiv::IJob {
    public:
        explicit TClientLoopsHeld(bool tls) {
            size_t loops = 1;
            if (tls) {
                NKiv::JobQueue()->ScheduleJob(this);
            } else {
                loops = NKiv::NHttp::THttpConnManager::Instance()->PostToEveryLoopForTests([this] { Hold(); });
            }
            std::unique_lock guard(Lock_);
            Changed_.wait(guard, [&] { return Entered_ == loops; });
        }
        // Lets them go, and returns once they have left this object.
        ~TClientLoopsHeld() override {
            std::unique_lock guard(Lock_);
            Released_ = true;
            Changed_.notify_all();
            Changed_.wait(guard, [this] { return Entered_ == 0; });
        }

        void Run(TCont*) override { Hold(); }

    private:
        void Hold() {
            std::unique_lock guard(Lock_);
            ++Entered_;
            Changed_.notify_all();
            Changed_.wait(guard, [this] { return Released_; });
            --Entered_;
            Changed_.notify_all();
        }

        std::mutex Lock_;
        std::condition_variable Changed_;
        size_t Entered_ = 0;
        bool Released_ = false;
    };

    // A request that received any byte of an answer, an interim one
    // included, is not sent again (the server may have acted on it): the
    // client fails it, and the peer's second connection, which would answer
    // "b", is not asked. That holds whatever order the bytes and a failure of
    // the socket are told in: a peer that resets at once after its bytes
    // meets the client's threads held, so they learn of both together.
    TEST_F(HttpClients, ARequestThatGotAnyByteOfAnAnswerIsNotSentAgain) {
        const struct {
            const char* Name;
            std::string Steps;  // after the second request
            bool Instant = false;  // the client learns of bytes and reset at once
        } cases[] = {
            {"part of an answer, then the end",
             R"(["send", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"], ["sleep", 0.2], ["close"])"},
            {"a lone 100 Continue, then the end",
             R"(["send", "HTTP/1.1 100 Continue\r\n\r\n"], ["sleep", 0.2], ["close"])"},
            {"part of an answer, then a reset",
             R"(["send", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"], ["sleep", 0.2], ["reset"])"},
            {"part of an answer and a reset in the same instant",
             R"(["send", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"], ["reset"], ["say", "reset"])", true},
        };
        for (const TTransport& transport : Transports) {
            for (const auto& c : cases) {
                for (const bool full : {false, true}) {
                    const auto peer =
                        Peer(transport, R"([[["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"],
                                                           ["read"], )" +
                                            c.Steps + R"(],
                                                          [["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb"]]])");
                    const TString addr = full ? Url(transport.Full, "127.0.0.1", peer->Port(), "")
                                              : Url(transport.Get, "127.0.0.1", peer->Port(), "x");
                    const TString data = full ? "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n" : "";
                    const std::string what = std::string(c.Name) + " by " + addr.c_str();
                    const auto first = Ask(addr, data);
                    EXPECT_EQ(Error(*first), "ok") << what;
                    EXPECT_EQ(first->Data, "a") << what;
                    // The second goes out on the connection the first left in
                    // the cache (the plain client writes it from this thread).
                    std::optional<TClientLoopsHeld> held;
                    if (c.Instant && !transport.Tls) {
                        held.emplace(false);
                    }
                    const NKiv::THandleRef handle = NKiv::Request(NKiv::TMessage(addr, data));
                    if (c.Instant && transport.Tls) {
                        held.emplace(true);
                    }
                    if (c.Instant) {
                        EXPECT_EQ(peer->NextLine(20000), "reset") << what;
                    }
                    held.reset();
                    const auto second = Await(handle);
                    EXPECT_NE(Error(*second), "ok") << what;
                    EXPECT_NE(second->Data, "b") << what;
                }
            }
        }
    }

    // A connection that was just made is never used again for the request:
    // the server did not close a kept connection, it failed this request.
    TEST_F(HttpClients, AFreshConnectionIsNotRetried) {
        const char* script = R"([[["read"], ["close"]], [["read"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb"]]])";
        for (const TTransport& transport : Transports) {
            const auto peer = Peer(transport, script);
            const auto answer = Ask(Url(transport.Get, "127.0.0.1", peer->Port(), "x"));
            EXPECT_NE(Error(*answer), "ok") << transport.Get;
            // The peer's second connection answers: it was not asked.
            EXPECT_EQ(Ask(Url(transport.Get, "127.0.0.1", peer->Port(), "x"))->Data, "b") << transport.Get;
        }
    }

    // 64 requests at once, twice: the second wave finds 64 kept connections
    // that the peer drops, and each request goes again on a new one. The
    // connections the process holds to the peer stay at 64.
    TEST_F(HttpClients, ConcurrentRequestsGoAgainWithBoundedDescriptors) {
        for (const TTransport& transport : Transports) {
            const auto peer = Peer(transport, DropsTheSecondRequest);
            const TString addr = Url(transport.Get, "127.0.0.1", peer->Port(), "x");
            for (int wave = 0; wave < 2; ++wave) {
                std::vector<NKiv::THandleRef> handles;
                for (int i = 0; i < 64; ++i) {
                    handles.push_back(NKiv::Request(NKiv::TMessage(addr, "")));
                }
                int ok = 0;
                std::string failure;
                for (const NKiv::THandleRef& handle : handles) {
                    const std::string error = Error(*Await(handle, 60));
                    if (error == "ok") {
                        ++ok;
                    } else {
                        failure = error;
                    }
                }
                EXPECT_EQ(ok, 64) << transport.Get << " wave " << wave << ": " << failure;
                size_t held = 0;
                for (int i = 0; i < 500 && (held = NHttpTesting::ConnectedTo(peer->Port()).size()) > 64; ++i) {
                    usleep(10000);
                }
                EXPECT_LE(held, 64u) << transport.Get << " wave " << wave;
            }
        }
    }

    // nginx closes a kept connection once it has been idle for its
    // keepalive_timeout; requests spaced by about that time meet connections
    // it is closing as they go out, and go again on new ones.
    TEST_F(HttpClients, NginxClosingKeptConnectionsLosesNoRequest) {
        const ui64 timeoutMs = 50;
        const std::string timeout = std::to_string(timeoutMs) + "ms";
        TSslNginx tls(*Certs_, timeout);
        NHttpTesting::TNginx plain(1000, timeout);
        for (const auto& [transport, port] : {std::pair{Transports[0], plain.Port()}, std::pair{Transports[1], tls.Port()}}) {
            for (const TString& addr : {Url(transport.Get, "127.0.0.1", port, "conn"),
                                       Url(transport.Full, "127.0.0.1", port, "")}) {
                const TString data = addr.StartsWith(transport.Full) ? "GET /conn HTTP/1.1\r\nHost: localhost\r\n\r\n" : "";
                int failed = 0;
                TString lastError;
                // Idle times from 5 ms below the timeout to 5 ms above it, a
                // quarter of a millisecond apart.
                for (ui64 idleUs = (timeoutMs - 5) * 1000; idleUs <= (timeoutMs + 5) * 1000; idleUs += 250) {
                    const auto answer = Ask(addr, data);
                    if (answer->Error) {
                        ++failed;
                        lastError = answer->Error->Text;
                    }
                    usleep(idleUs);
                }
                EXPECT_EQ(failed, 0) << addr << ": " << lastError;
            }
        }
    }

    TEST_F(HttpsClient, OpensslServerAnswers) {
        NHttpsTesting::TOpensslServer server(
            {"-cert", Certs_->Path("localhost.pem"), "-key", Certs_->Path("localhost.key")});
        const auto answer = Ask(Url("https", "127.0.0.1", server.Port(), "x"));
        EXPECT_EQ(Error(*answer), "ok");
        EXPECT_TRUE(Contains(answer->Data.c_str(), "Ciphers")) << answer->Data;
    }
}  // namespace

namespace {
    // Runs only inside the child of CAPathFindsTheIssuerByItsHashLink: the
    // client trusts only the folder of HTTPS_CAPATH_CHILD ("folder trustedPort foreignPort").
    TEST(HttpsClientChild, CAPath) {
        const char* setting = getenv("HTTPS_CAPATH_CHILD");
        if (!setting) {
            GTEST_SKIP() << "runs as a child process only";
        }
        std::istringstream in(setting);
        std::string folder;
        unsigned trusted = 0;
        unsigned foreign = 0;
        in >> folder >> trusted >> foreign;
        ASSERT_TRUE(SetHttpsOption("CAPath", folder));
        std::cout << "trusted: " << Error(*Ask(Url("https", "127.0.0.1", ui16(trusted), "x"))) << "\n"
                  << "foreign: " << Error(*Ask(Url("https", "127.0.0.1", ui16(foreign), "x"))) << std::endl;
    }

    // Runs only inside the child of ContextThatCannotBeMadeAnswersTheRequest:
    // each request finds no client context and tries to make it again.
    TEST(HttpsClientChild, ContextFailures) {
        if (!getenv("HTTPS_CONTEXT_CHILD")) {
            GTEST_SKIP() << "runs as a child process only";
        }
        TCerts certs;
        ASSERT_EQ(chdir(certs.Dir().c_str()), 0);
        TTlsPeer peer(certs, "localhost", "count");
        const TString addr = Url("https", "127.0.0.1", peer.Port(), "x");
        const struct {
            const char* CAFile;
            const char* Certificate;
            std::string Error;  // a part of the answer's error; "ok" for none
        } cases[] = {
            {"missing.pem", "", "SSL_CTX_load_verify_locations(client)"},
            {"ca.pem", "client.pem", "both certificate and private key must be specified for client"},
            {"ca.pem", "", "ok"},
        };
        for (const auto& c : cases) {
            ASSERT_TRUE(SetHttpsOption("CAFile", certs.Path(c.CAFile).c_str()));
            ASSERT_TRUE(SetHttpsOption("ClientCertificate", c.Certificate));
            const std::string error = Error(*Ask(addr));
            if (c.Error == "ok") {
                EXPECT_EQ(error, "ok");
            } else {
                EXPECT_TRUE(Contains(error, c.Error)) << error;
                EXPECT_EQ(error.rfind("0/0/", 0), 0u) << error;
            }
        }
        ASSERT_EQ(chdir("/"), 0);
    }
}  // namespace
