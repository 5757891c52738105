#pragma once

// TLS peers for the HTTPS tests: certificates made per run by the openssl
// command, nginx with TLS and client certificates, and the Python peer of
// tls_peer.py.

#include <fstream>
#include <memory>
#include <string>

#include "library/cpp/kiv/http/testing/peers.h"

namespace NHttpsTesting {
    using NHttpTesting::TChild;
    using NHttpTesting::TTempDir;

    // The certificates of make_certs.sh in a temporary directory: NAME.pem
    // and NAME.key for localhost, other, wildcard, altonly, client, expired,
    // self; ca.pem; client-protected.key (password "secret").
    class TCerts {
    public:
        TCerts() {
            const std::string command = std::string("/bin/sh ") + HTTPS_MAKE_CERTS + " " + Dir_.Path();
            if (std::system(command.c_str()) != 0) {
                kthrow kexception() << "could not make the test certificates";
            }
        }
        const std::string& Dir() const noexcept { return Dir_.Path(); }
        std::string Path(const std::string& name) const { return Dir_.Path() + "/" + name; }

    private:
        TTempDir Dir_;
    };

    // tls_peer.py serving with the certificate NAME in MODE.
    class TTlsPeer {
    public:
        TTlsPeer(const TCerts& certs, const std::string& name, const std::string& mode)
            : Child_({"/usr/bin/timeout", "120", "/usr/bin/python3", HTTPS_TLS_PEER, certs.Path(name + ".pem"),
                      certs.Path(name + ".key"), mode}) {}
        ui16 Port() const { return static_cast<ui16>(std::atoi(Child_.Line().c_str())); }

    private:
        TChild Child_;
    };

    // nginx over TLS on 127.0.0.1 and ::1 with the localhost certificate,
    // asking for (not requiring) a client certificate of the test CA:
    //   /fixed "fixed body"   /conn nginx's connection number   /dn "[" client DN "]"
    //   /missing 404          /moved 302                         /hundred 100 bytes
    class TSslNginx {
    public:
        explicit TSslNginx(const TCerts& certs) {
            for (int attempt = 0; attempt < 5 && !Child_; ++attempt) {
                Port_ = NKivTesting::KernelPort();
                WriteConfig(certs);
                Child_ = std::make_unique<TChild>(
                    std::vector<std::string>{"/usr/sbin/nginx", "-p", Dir_.Path(), "-c", Dir_.Path() + "/nginx.conf",
                                             "-e", Dir_.Path() + "/error.log"},
                    false);
                bool up = false;
                for (int i = 0; i < 500 && !up; ++i) {
                    up = NHttpTesting::Accepts(Port_);
                    if (!up) {
                        usleep(10000);
                    }
                }
                if (!up) {
                    Child_.reset();
                }
            }
            if (!Child_) {
                kthrow kexception() << "nginx did not start";
            }
        }

        ui16 Port() const noexcept { return Port_; }

    private:
        void WriteConfig(const TCerts& certs) {
            const std::string& d = Dir_.Path();
            std::ofstream conf(d + "/nginx.conf");
            conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
                 << "error_log " << d << "/error.log;\n"
                 << "events { worker_connections 1024; }\n"
                 << "http {\n  access_log off;\n"
                 << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
                 << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
                 << "  scgi_temp_path " << d << "/scgi;\n  default_type text/plain;\n"
                 << "  keepalive_requests 100000;\n"
                 << "  server {\n    listen 127.0.0.1:" << Port_ << " ssl;\n    listen [::1]:" << Port_ << " ssl;\n"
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
                 << "  }\n}\n";
        }

        TTempDir Dir_;
        ui16 Port_ = 0;
        std::unique_ptr<TChild> Child_;
    };
}  // namespace NHttpsTesting
