/*
 * Tests the BIO adapter in three ways. A scripted object checks how results and counts reach
 * BIO_write and BIO_read and how control commands are answered. Two in-memory pipes carry a full
 * TLS handshake and data between a client and a server. A separate program checks the order of
 * clean-up at process exit.
 */
#include "library/cpp/openssl/method/io.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "library/cpp/openssl/init.h"
#include "util/system/testing/program_path.h"

namespace {
    // A scripted object: Write and Read report `Result` and a count of `Count`.
    class TScriptedIO: public NOpenSSL::TAbstractIO {
    public:
        int Result = 1;
        ui64 Count = 0;
        int Flushes = 0;

        int Write(const char*, ui64, ui64* written) override {
            *written = Count;
            return Result;
        }
        int Read(char*, ui64, ui64* read) override {
            *read = Count;
            return Result;
        }
        int Puts(const char*) override { return 7; }
        int Gets(char*, int) override { return 8; }
        void Flush() override { ++Flushes; }
    };

    // One direction of an in-memory connection per buffer.
    class TPipeIO: public NOpenSSL::TAbstractIO {
    public:
        TPipeIO(std::string& in, std::string& out) : In_(in), Out_(out) {}

        int Write(const char* data, ui64 len, ui64* written) override {
            // Clears flags left by an earlier call, so this success is not read as "try again".
            BIO_clear_retry_flags(Bio());
            Out_.append(data, len);
            *written = len;
            return 1;
        }
        int Read(char* buf, ui64 len, ui64* read) override {
            BIO_clear_retry_flags(Bio());
            if (In_.empty()) {
                // An empty input means the peer has not written yet: -1 with the retry-read flag
                // makes the SSL call return and wait to be called again, which the handshake loop
                // does.
                BIO_set_retry_read(Bio());
                return -1;
            }
            *read = std::min<ui64>(len, In_.size());
            In_.copy(buf, *read);
            In_.erase(0, *read);
            return 1;
        }
        int Puts(const char*) override { return -1; }
        int Gets(char*, int) override { return -1; }
        void Flush() override {}

    private:
        std::string& In_;
        std::string& Out_;
    };

    // A throw-away self-signed certificate for "localhost".
    void MakeCertificate(EVP_PKEY*& key, X509*& cert) {
        // A key and a certificate valid for one hour, signed with its own key, with the same
        // "localhost" name as subject and issuer.
        key = EVP_EC_gen("P-256");
        ASSERT_NE(key, nullptr);
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    }
}  // namespace

TEST(AbstractIOTest, OneMethodForAll) {
    TScriptedIO a;
    TScriptedIO b;
    EXPECT_EQ(BIO_method_name(a.Bio()), std::string("AbstractIO"));
    EXPECT_EQ(BIO_method_type(a.Bio()), BIO_method_type(b.Bio()));
    // The masked high byte of the type must hold only the source-sink flag.
    EXPECT_EQ(BIO_method_type(a.Bio()) & 0xFF00, BIO_TYPE_SOURCE_SINK);
    EXPECT_EQ(AbstractIoBioMethod(), AbstractIoBioMethod());
}

TEST(AbstractIOTest, CountsOnlyPositiveResults) {
    struct TCase {
        int Result;
        ui64 Count;
        int Want;
    };
    // Any positive result reports the count (1 with 5 gives 5, 42 with 3 gives 3); 0 and negative
    // results pass through, and the count is ignored.
    const TCase cases[] = {{1, 5, 5}, {42, 3, 3}, {0, 5, 0}, {-1, 5, -1}, {-7, 0, -7}};
    char buf[16] = {};
    for (const TCase& c : cases) {
        TScriptedIO io;
        io.Result = c.Result;
        io.Count = c.Count;
        EXPECT_EQ(BIO_write(io.Bio(), "0123456789", 10), c.Want) << c.Result;
        EXPECT_EQ(BIO_read(io.Bio(), buf, 10), c.Want) << c.Result;
    }
    TScriptedIO io;
    // Puts and Gets return the object's result unchanged.
    EXPECT_EQ(BIO_puts(io.Bio(), "x"), 7);
    EXPECT_EQ(BIO_gets(io.Bio(), buf, sizeof(buf)), 8);
}

TEST(AbstractIOTest, CtrlFlushes) {
    TScriptedIO io;
    EXPECT_EQ(BIO_flush(io.Bio()), 1);
    EXPECT_EQ(io.Flushes, 1);
    // Other commands answer 0 and must not call Flush.
    EXPECT_EQ(BIO_ctrl(io.Bio(), BIO_CTRL_PENDING, 0, nullptr), 0);
    EXPECT_EQ(BIO_ctrl(io.Bio(), BIO_CTRL_RESET, 0, nullptr), 0);
    EXPECT_EQ(io.Flushes, 1);
}

TEST(AbstractIOTest, CarriesAHandshakeAndData) {
    OpenSslInit();
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    MakeCertificate(key, cert);
    SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_use_certificate(serverCtx, cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(serverCtx, key), 1);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx), cert);
    SSL_CTX_set_verify(clientCtx, SSL_VERIFY_PEER, nullptr);

    std::string toServer;
    std::string toClient;
    {
        // The two pipes cross their strings, so what the client writes is what the server reads,
        // and the other way round.
        TPipeIO clientIO(toClient, toServer);
        TPipeIO serverIO(toServer, toClient);
        SSL* client = SSL_new(clientCtx);
        SSL* server = SSL_new(serverCtx);
        // SSL_set_bio takes a reference per BIO it is given; the objects keep theirs.
        BIO_up_ref(clientIO.Bio());
        BIO_up_ref(serverIO.Bio());
        SSL_set_bio(client, clientIO.Bio(), clientIO.Bio());
        SSL_set_bio(server, serverIO.Bio(), serverIO.Bio());
        SSL_set_tlsext_host_name(client, "localhost");
        // The client checks that the certificate names "localhost" and trusts only the certificate
        // added to its store.
        SSL_set1_host(client, "localhost");
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);

        bool clientDone = false;
        bool serverDone = false;
        // The two sides take turns, so each can read what the other just wrote; 20 rounds bound
        // the loop if the handshake never completes.
        for (int round = 0; round < 20 && !(clientDone && serverDone); ++round) {
            clientDone = clientDone || SSL_do_handshake(client) == 1;
            serverDone = serverDone || SSL_do_handshake(server) == 1;
        }
        ASSERT_TRUE(clientDone && serverDone) << ERR_error_string(ERR_get_error(), nullptr);
        EXPECT_EQ(SSL_get_verify_result(client), X509_V_OK);

        ASSERT_EQ(SSL_write(client, "ping", 4), 4);
        char buf[16] = {};
        ASSERT_EQ(SSL_read(server, buf, sizeof(buf)), 4);
        EXPECT_EQ(std::string(buf, 4), "ping");
        ASSERT_EQ(SSL_write(server, "pong!", 5), 5);
        ASSERT_EQ(SSL_read(client, buf, sizeof(buf)), 5);
        EXPECT_EQ(std::string(buf, 5), "pong!");

        // Freeing the SSL objects drops their BIO references first; the objects' own references go
        // at the closing brace.
        SSL_free(client);
        SSL_free(server);
    }
    SSL_CTX_free(serverCtx);
    SSL_CTX_free(clientCtx);
    X509_free(cert);
    EVP_PKEY_free(key);
}

TEST(AbstractIOTest, MethodFreedBeforeOpenSslCleanup) {
    // Inside a host that owns OpenSSL, only the method is freed.
    for (const auto& [argument, expected] : {std::pair<std::string, std::string>{"", "method freed\nopenssl cleanup\n"},
                                             {"host", "method freed\n"}}) {
        // A separate process is needed because the order shows only at process exit; its output
        // goes to a file, which is read and then removed.
        const std::string command = ProgramRelativePath(EXIT_ORDER_PROGRAM) + " " + argument + " > exit_order.out 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        FILE* file = std::fopen("exit_order.out", "r");
        ASSERT_NE(file, nullptr);
        char text[256] = {};
        const size_t len = std::fread(text, 1, sizeof(text) - 1, file);
        std::fclose(file);
        std::remove("exit_order.out");
        EXPECT_EQ(std::string(text, len), expected) << argument;
    }
}
