/*
 * Builds the client side of TLS. A process-wide context loads the trust anchors and an optional
 * client identity from HttpsOptions. Each connection's handshake sets the server name and lets
 * OpenSSL check the certificate against the host name or IP literal. It also adds the certificate
 * files named in the user information and, when asked, runs a second name check over the
 * certificate. Every failure throws with a location and the name of the OpenSSL call that failed.
 */
#include "library/cpp/kiv/https/client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "library/cpp/kiv/https/exception.h"
#include "library/cpp/kiv/https/names.h"
#include "library/cpp/kiv/https/options.h"
#include "util/generic/singleton.h"

namespace NKiv::NHttps {
    namespace {
        bool IsAddressLiteral(TStringBuf host) {
            const TString text(host);
            unsigned char buf[sizeof(in6_addr)];
            return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
        }
    }  // namespace

    TStringBuf BareHost(TStringBuf host) noexcept {
        // Strips one pair of enclosing brackets: "[::1]" gives "::1", "[]" gives an empty view,
        // and a lone "[" comes back as it is.
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            return host.substr(1, host.size() - 2);
        }
        return host;
    }

    int ClientKeyPasswordCallback(char* buf, int size, int, void*) {
        const TString& password = HttpsOptions.ClientPrivateKeyPassword;
        // Returning 0 reports no password, so loading a protected key fails instead of prompting.
        if (password.empty()) {
            return 0;
        }
        // The password is copied without a terminating NUL, since its length is returned; one
        // longer than the buffer fails with -1.
        if (static_cast<i64>(password.size()) > size) {
            return -1;
        }
        std::memcpy(buf, password.data(), password.size());
        return static_cast<int>(password.size());
    }

    TSslCtxClient::TSslCtxClient() {
        Ctx_ = SSL_CTX_new(TLS_client_method());
        if (!Ctx_) {
            throw TThrowLocation{HttpsLocation, 777} + TSslException("SSL_CTX_new(client)");
        }
        SetTlsFloor("client", 779);
        const TString& file = HttpsOptions.CAFile;
        const TString& path = HttpsOptions.CAPath;
        if (!file.empty() || !path.empty()) {
            // An empty option is passed as null so that OpenSSL skips that kind of location.
            if (SSL_CTX_load_verify_locations(Ctx_, file.empty() ? nullptr : file.c_str(),
                                              path.empty() ? nullptr : path.c_str()) != 1) {
                throw TThrowLocation{HttpsLocation, 784} + TSslException("SSL_CTX_load_verify_locations(client)");
            }
        } else if (SSL_CTX_set_default_verify_paths(Ctx_) != 1) {
            throw TThrowLocation{HttpsLocation, 786} + TSslException("SSL_CTX_set_default_verify_paths(client)");
        }
        SSL_CTX_set_options(Ctx_, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
        // With no verify callback, any chain error ends the handshake with OpenSSL's own reason.
        SSL_CTX_set_verify(Ctx_, SSL_VERIFY_PEER, nullptr);
        // Installed always, so that a protected key never prompts on a terminal.
        SSL_CTX_set_default_passwd_cb(Ctx_, &ClientKeyPasswordCallback);
        const TString& cert = HttpsOptions.ClientCertificate;
        const TString& key = HttpsOptions.ClientPrivateKey;
        if (!cert.empty() && !key.empty()) {
            if (SSL_CTX_use_certificate_chain_file(Ctx_, cert.c_str()) != 1) {
                throw TThrowLocation{HttpsLocation, 813} + TSslException("SSL_CTX_use_certificate_chain_file (client)");
            }
            if (SSL_CTX_use_PrivateKey_file(Ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
                throw TThrowLocation{HttpsLocation, 816} + TSslException("SSL_CTX_use_PrivateKey_file (client)");
            }
            if (SSL_CTX_check_private_key(Ctx_) != 1) {
                throw TThrowLocation{HttpsLocation, 819} + TSslException("SSL_CTX_check_private_key (client)");
            }
        } else if (!cert.empty() || !key.empty()) {
            throw TThrowLocation{HttpsLocation, 822} + TSslException()
                << "both certificate and private key must be specified for client";
        }
    }

    TSslCtxClient* TSslCtxClient::Instance() {
        return Singleton<TSslCtxClient>();
    }

    void TSslClientIOStream::Handshake() {
        SSL* ssl = NewSsl();
        if (HttpsOptions.EnableSslClientDebug.load()) {
            SSL_set_info_callback(ssl, &SslInfoCallback);
        }
        const TString host(Location_.Host);
        const int sni = SSL_set_tlsext_host_name(ssl, host.c_str());
        if (sni != 1) {
            throw TThrowLocation{HttpsLocation, 1155} + TSslException("SSL_set_tlsext_host_name(client)", ssl, sni);
        }
        const TString bare(BareHost(Location_.Host));
        // A literal is checked against the certificate's IP address entries and anything else as a
        // host name; "[::1]" becomes "::1" and goes to X509_VERIFY_PARAM_set1_ip_asc.
        const bool literal = IsAddressLiteral(bare);
        const int named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str())
                                  : SSL_set1_host(ssl, bare.c_str());
        if (named != 1) {
            throw TThrowLocation{HttpsLocation, 1157} + TSslException("SSL_set1_host(client)");
        }
        // A wildcard must make up a whole label, so a partial one such as "w*" never matches.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        TString cert;
        TString key;
        // The user information names certificate and key files for this SSL object, which take the
        // place of the context's.
        SplitKeyValueList(Location_.UserInfo, cert, key);
        if (!cert.empty() && SSL_use_certificate_file(ssl, cert.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw TThrowLocation{HttpsLocation, 1162} + TSslException("SSL_use_certificate_file(client)");
        }
        if (!key.empty()) {
            if (SSL_use_PrivateKey_file(ssl, key.c_str(), SSL_FILETYPE_PEM) != 1) {
                throw TThrowLocation{HttpsLocation, 1167} + TSslException("SSL_use_PrivateKey_file(client)");
            }
            if (SSL_check_private_key(ssl) != 1) {
                throw TThrowLocation{HttpsLocation, 1171} + TSslException("SSL_check_private_key(client)");
            }
        }
        SSL_set_connect_state(ssl);
        const int r = SSL_do_handshake(ssl);
        if (r != 1) {
            // Cancellation is checked first, and the error queue is cleared so that the
            // handshake's OpenSSL errors do not attach to a later report on this thread.
            if (Connection_->Canceled()) {
                ERR_clear_error();
                throw TThrowLocation{HttpsLocation, 1181} + TSystemError(ECANCELED) << "canceled";
            }
            ThrowFailure("BIO_do_handshake(client)", r, 1183);
        }
        // Runs only after OpenSSL's own check has passed, so it can only refuse more.
        if (HttpsOptions.CheckCertificateHostname.load()) {
            CheckCertHostname();
        }
    }

    void TSslClientIOStream::CheckCertHostname() {
        X509* cert = SSL_get_peer_certificate(Ssl_);
        if (!cert) {
            throw TThrowLocation{HttpsLocation, 1190} + TSslException("SSL_get_peer_certificate(client)");
        }
        const TStringBuf host = Location_.Host;
        bool matched = false;
        int found = -1;
        // The alternative names are decoded only when the certificate holds exactly one
        // subjectAltName extension.
        const int first = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
        const int second = first < 0 ? -1 : X509_get_ext_by_NID(cert, NID_subject_alt_name, first);
        GENERAL_NAMES* names = nullptr;
        if (first >= 0 && second < 0) {
            names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509_get_ext(cert, first)));
        }
        if (names) {
            for (int i = 0; i < sk_GENERAL_NAME_num(names) && !matched; ++i) {
                const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
                // Only DNS entries are compared and IP address entries are skipped, so a host
                // given as an address does not match here.
                if (name->type == GEN_DNS) {
                    const ASN1_IA5STRING* dns = name->d.dNSName;
                    const TStringBuf text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                          static_cast<size_t>(ASN1_STRING_length(dns)));
                    matched = MatchCertHostname(text, host);
                }
            }
            GENERAL_NAMES_free(names);
        } else {
            // Without decoded alternative names, the subject's first common name is matched
            // instead.
            X509_NAME* subject = X509_get_subject_name(cert);
            found = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
            if (found >= 0) {
                const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, found));
                matched = MatchCertHostname(TStringBuf(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                                       static_cast<size_t>(ASN1_STRING_length(value))),
                                            host);
            }
        }
        // The reference from SSL_get_peer_certificate is released here, before any throw.
        X509_free(cert);
        if (!matched) {
            throw TThrowLocation{HttpsLocation, 1194} + TSslException("CheckCertHostname(client)");
        }
    }
}  // namespace NKiv::NHttps
