#pragma once

// TLS peers for the HTTPS tests: certificates made per run by the openssl
// command, openssl s_server, nginx with TLS and client certificates, and
// the Python peer of tls_peer.py.

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "library/cpp/kiv/http/testing/peers.h"
#include "util/system/testing/program_path.h"

namespace NHttpsTesting {
    using NHttpTesting::TChild;
    using NHttpTesting::TTempDir;

    // What the process writes to standard error while `action` runs.
    inline std::string StandardErrorOf(const std::function<void()>& action) {
        char name[] = "/tmp/kiv-https-stderr-XXXXXX";
        const int file = mkstemp(name);
        unlink(name);
        const int saved = dup(2);
        dup2(file, 2);
        action();
        dup2(saved, 2);
        close(saved);
        std::string text;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(file, buf, sizeof(buf), at)) > 0; at += n) {
            text.append(buf, size_t(n));
        }
        close(file);
        return text;
    }

    // The certificates of make_certs.sh in a temporary directory: NAME.pem
    // and NAME.key for localhost, rsa (localhost with an RSA key), other,
    // wildcard, altonly, client, expired, self; ca.pem; client-protected.key
    // (password "secret"). Every set of a process is a copy of one, with the
    // same CA: the client's TLS context reads the CA file once a process, so
    // a CA of a later set's own would not be trusted.
    class TCerts {
    public:
        TCerts() {
            const std::string command = "cp -R \"" + Made() + "/.\" \"" + Dir_.Path() + "\"";
            if (std::system(command.c_str()) != 0) {
                kthrow kexception() << "could not copy the test certificates";
            }
        }
        const std::string& Dir() const noexcept { return Dir_.Path(); }
        std::string Path(const std::string& name) const { return Dir_.Path() + "/" + name; }
        // The absolute path of `name` as user information carries it: every
        // byte but letters, digits and "-._~" percent-encoded.
        std::string EncodedPath(const std::string& name) const {
            std::string encoded;
            for (const char c : Path(name)) {
                if (std::isalnum(static_cast<unsigned char>(c)) ||
                    std::string_view("-._~").find(c) != std::string_view::npos) {
                    encoded += c;
                } else {
                    static const char digits[] = "0123456789ABCDEF";
                    encoded += '%';
                    encoded += digits[static_cast<unsigned char>(c) >> 4];
                    encoded += digits[c & 15];
                }
            }
            return encoded;
        }

    private:
        // The folder the sets are copied from: under ctest the one made once
        // for the run (copying costs less than two dozen openssl commands),
        // else one made at the first call and removed at exit.
        static const std::string& Made() {
            static const std::string folder = [] {
                const char* made = std::getenv("VESKLER_HTTPS_TEST_CERTS");
                if (made && *made) {
                    return std::string(made);
                }
                static const TTempDir own;
                const std::string command = "/bin/sh " + ProgramRelativePath(HTTPS_MAKE_CERTS) + " " + own.Path();
                if (std::system(command.c_str()) != 0) {
                    kthrow kexception() << "could not make the test certificates";
                }
                return own.Path();
            }();
            return folder;
        }

        TTempDir Dir_;
    };

    // tls_peer.py serving with the certificate NAME in MODE.
    class TTlsPeer {
    public:
        TTlsPeer(const TCerts& certs, const std::string& name, const std::string& mode)
            : Child_({"/usr/bin/timeout", "120", "/usr/bin/python3", ProgramRelativePath(HTTPS_TLS_PEER), certs.Path(name + ".pem"),
                      certs.Path(name + ".key"), mode}) {}
        ui16 Port() const { return static_cast<ui16>(std::atoi(Child_.Line().c_str())); }

    private:
        TChild Child_;
    };

    // openssl s_server -www (a status page for any GET) with `options` on a
    // port it binds itself: it prints "ACCEPT 127.0.0.1:N" once it listens,
    // so when N is known it is up, and no other listener can have taken its
    // port meanwhile (as one may take a port picked earlier and freed).
    class TOpensslServer {
    public:
        explicit TOpensslServer(const std::vector<std::string>& options)
            : Child_(
                  [&] {
                      std::vector<std::string> argv{
                          "/usr/bin/timeout", "60", "/usr/bin/openssl", "s_server", "-www", "-accept", "127.0.0.1:0"};
                      argv.insert(argv.end(), options.begin(), options.end());
                      return argv;
                  }(),
                  false) {}

        // The port, once s_server listens on it; waits for that, 30 s at
        // most for each line it prints before.
        ui16 Port() {
            // Its lines before: a word on its Diffie-Hellman parameters.
            for (int line = 0; line < 10 && !Port_; ++line) {
                const std::string text = Child_.NextLine(30000);
                if (text.rfind("ACCEPT ", 0) == 0) {
                    Port_ = static_cast<ui16>(std::atoi(text.c_str() + text.rfind(':') + 1));
                }
            }
            if (!Port_) {
                kthrow kexception() << "openssl s_server did not start";
            }
            return Port_;
        }

    private:
        TChild Child_;
        ui16 Port_ = 0;
    };

    // nginx over TLS on 127.0.0.1 and ::1 with the localhost certificate,
    // asking for (not requiring) a client certificate of the test CA:
    //   /fixed "fixed body"   /conn nginx's connection number   /dn "[" client DN "]"
    //   /missing 404          /moved 302                         /hundred 100 bytes
    //   /coded/ files under Dir()/coded, with the query's "coding" as Content-Encoding
    class TSslNginx {
    public:
        explicit TSslNginx(const TCerts& certs, const std::string& keepaliveTimeout = "75s")
            : Process_([&](const std::string& dir, ui16 port) { WriteConfig(certs, dir, port, keepaliveTimeout); }) {}

        ui16 Port() const noexcept { return Process_.Port(); }
        const std::string& Dir() const noexcept { return Process_.Dir(); }

    private:
        static void WriteConfig(const TCerts& certs, const std::string& d, ui16 port,
                                const std::string& keepaliveTimeout) {
            std::ofstream conf(d + "/nginx.conf");
            conf << NHttpTesting::NginxPreamble(d, 1) << "  default_type text/plain;\n"
                 << "  keepalive_requests 100000;\n  keepalive_timeout " << keepaliveTimeout << ";\n"
                 << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n    listen [::1]:" << port << " ssl;\n"
                 << "    ssl_certificate " << certs.Path("localhost.pem") << ";\n"
                 << "    ssl_certificate_key " << certs.Path("localhost.key") << ";\n"
                 << "    ssl_client_certificate " << certs.Path("ca.pem") << ";\n"
                 << "    ssl_verify_client optional;\n"
                 << "    location = /fixed { return 200 \"fixed body\"; }\n"
                 << "    location = /conn { return 200 \"$connection\"; }\n"
                 << "    location = /dn { return 200 \"[$ssl_client_s_dn]\"; }\n"
                 << "    location = /missing { return 404; }\n"
                 << "    location = /moved { return 302 /fixed; }\n"
                 << "    location = /hundred { return 200 \"" << std::string(100, 'h') << "\"; }\n"
                 << NHttpTesting::CodedLocation(d) << "  }\n}\n";
        }

        NHttpTesting::TNginxProcess Process_;
    };
}  // namespace NHttpsTesting
