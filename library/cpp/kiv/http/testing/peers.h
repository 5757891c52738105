#pragma once

// Real peers for the plain-HTTP client's tests and benchmark: a child process
// that prints its port (the raw Python peer, Python's http.server) and an
// nginx that writes its configuration into a temporary directory of its own.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library/cpp/kiv/testing/sockets.h"
#include "util/generic/exception.h"
#include "util/generic/string.h"
#include "util/system/testing/program_path.h"

namespace NHttpTesting {
    // A temporary directory, removed with what it holds.
    class TTempDir {
    public:
        TTempDir() {
            char name[] = "/tmp/kiv-http-XXXXXX";
            if (!mkdtemp(name)) {
                kthrow TSystemError() << "mkdtemp";
            }
            Path_ = name;
        }
        ~TTempDir() {
            const std::string command = "rm -rf '" + Path_ + "'";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "could not remove %s\n", Path_.c_str());
            }
        }
        const std::string& Path() const noexcept { return Path_; }

    private:
        std::string Path_;
    };

    // A child process. Its stdin stays open while this object lives (peers
    // end when it closes); the destructor also sends SIGTERM and reaps it.
    class TChild {
    public:
        explicit TChild(std::vector<std::string> argv, bool readLine = true) {
            int toChild[2];
            int fromChild[2];
            if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
                kthrow TSystemError() << "pipe";
            }
            // The child of a threaded process may only make async-signal-safe
            // calls before exec: another thread may have held the allocator's
            // lock at the fork, so everything is allocated before it.
            std::vector<char*> args;
            for (std::string& arg : argv) {
                args.push_back(arg.data());
            }
            args.push_back(nullptr);
            Pid_ = fork();
            if (Pid_ == 0) {
                dup2(toChild[0], 0);
                dup2(fromChild[1], 1);
                execv(args[0], args.data());
                _exit(127);
            }
            close(toChild[0]);
            close(fromChild[1]);
            Stdin_ = toChild[1];
            Stdout_ = fromChild[0];
            if (readLine) {
                ReadLine();
            }
        }
        ~TChild() {
            close(Stdin_);
            close(Stdout_);
            kill(Pid_, SIGTERM);
            waitpid(Pid_, nullptr, 0);
        }
        // The first line the child printed.
        const std::string& Line() const noexcept { return Line_; }

        // Closes the child's standard input: a peer that waits for its end goes on.
        void CloseInput() {
            close(Stdin_);
            Stdin_ = -1;
        }

        // Writes `line` and a line feed to the child's standard input.
        void Say(const std::string& line) {
            const std::string text = line + "\n";
            if (write(Stdin_, text.data(), text.size()) != ssize_t(text.size())) {
                kthrow TSystemError() << "write to a child";
            }
        }

        // The next line the child prints, waiting at most `timeoutMs` for each
        // byte; what came until then when it stops.
        std::string NextLine(int timeoutMs) {
            std::string line;
            pollfd p{Stdout_, POLLIN, 0};
            char ch;
            while (poll(&p, 1, timeoutMs) == 1 && read(Stdout_, &ch, 1) == 1 && ch != '\n') {
                line += ch;
            }
            return line;
        }

    private:
        // The first line, waiting at most 30 seconds for it.
        void ReadLine() { Line_ = NextLine(30000); }

        pid_t Pid_ = -1;
        int Stdin_ = -1;
        int Stdout_ = -1;
        std::string Line_;
    };

    // The raw peer of testing/raw_peer.py with a JSON script; Port() is 0 on
    // a unix socket. `script` is the peer's path relative to the program's
    // folder (HTTP_RAW_PEER).
    class TRawPeer {
    public:
        TRawPeer(const char* script, const std::string& json, const std::string& unixPath = "")
            : Child_(unixPath.empty() ? std::vector<std::string>{"/usr/bin/timeout", "120", "/usr/bin/python3",
                                                                 ProgramRelativePath(script), json}
                                      : std::vector<std::string>{"/usr/bin/timeout", "120", "/usr/bin/python3",
                                                                 ProgramRelativePath(script), "--unix", unixPath,
                                                                 json}) {
        }
        // Over TCP with the options of raw_peer.py before the script (--rcvbuf, --report-eof).
        TRawPeer(const char* script, const std::string& json, std::vector<std::string> options)
            : Child_([&] {
                  std::vector<std::string> argv{"/usr/bin/timeout", "120", "/usr/bin/python3",
                                                ProgramRelativePath(script)};
                  argv.insert(argv.end(), options.begin(), options.end());
                  argv.push_back(json);
                  return argv;
              }()) {
        }
        ui16 Port() const { return static_cast<ui16>(std::atoi(Child_.Line().c_str())); }
        // The next line the peer prints after its port ("eof" with --report-eof).
        std::string NextLine(int timeoutMs) { return Child_.NextLine(timeoutMs); }

    private:
        TChild Child_;
    };

    // The descriptors of this process connected to 127.0.0.1:port.
    inline std::vector<int> ConnectedTo(ui16 port) {
        std::vector<int> fds;
        DIR* dir = opendir("/proc/self/fd");
        if (!dir) {
            return fds;
        }
        while (const dirent* entry = readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            sockaddr_in peer{};
            socklen_t length = sizeof(peer);
            if (entry->d_name[0] != '.' && fd != dirfd(dir) &&
                getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
                ntohs(peer.sin_port) == port) {
                fds.push_back(fd);
            }
        }
        closedir(dir);
        return fds;
    }

    inline bool Accepts(ui16 port) {
        try {
            NKivTesting::ConnectLoopback(port);
            return true;
        } catch (const kexception&) {
            return false;
        }
    }

    // The start of an nginx configuration that keeps everything in `d`, with
    // `workers` processes (one without a master), up to the open http block.
    inline std::string NginxPreamble(const std::string& d, int workers) {
        return "daemon off;\n" + std::string(workers == 1 ? "master_process off;\n" : "") + "worker_processes " +
               std::to_string(workers) + ";\npid " + d + "/nginx.pid;\nerror_log " + d +
               "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  client_body_temp_path " +
               d + "/body;\n  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " +
               d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n";
    }

    // An nginx location that serves the files under d/coded (a folder made
    // here) as they are, with a Content-Encoding header of the query's
    // "coding" value.
    inline std::string CodedLocation(const std::string& d) {
        mkdir((d + "/coded").c_str(), 0755);
        return "    location /coded/ { alias " + d + "/coded/; default_type application/octet-stream;\n" +
               "      add_header Content-Encoding $arg_coding; }\n";
    }

    // An nginx whose configuration `writeConfig` (directory, port) writes to
    // directory/nginx.conf; started on a port from the kernel, retried with
    // another port when that one is taken meanwhile. nginx writes its pid
    // file (directory/nginx.pid, as NginxPreamble names it) once it holds all
    // its sockets: until then the port may answer for whoever took it.
    class TNginxProcess {
    public:
        using TWriteConfig = std::function<void(const std::string& dir, ui16 port)>;

        explicit TNginxProcess(const TWriteConfig& writeConfig) {
            const std::string pidFile = Dir_.Path() + "/nginx.pid";
            for (int attempt = 0; attempt < 5 && !Child_; ++attempt) {
                Port_ = NKivTesting::KernelPort();
                unlink(pidFile.c_str());
                writeConfig(Dir_.Path(), Port_);
                Child_ = std::make_unique<TChild>(
                    std::vector<std::string>{"/usr/sbin/nginx", "-p", Dir_.Path(), "-c", Dir_.Path() + "/nginx.conf",
                                             "-e", Dir_.Path() + "/error.log"},
                    false);
                bool up = false;
                for (int i = 0; i < 500 && !up; ++i) {
                    up = access(pidFile.c_str(), F_OK) == 0 && Accepts(Port_);
                    if (!up) {
                        usleep(10000);
                    }
                }
                if (!up) {
                    // Most likely the port was taken meanwhile: another one.
                    Child_.reset();
                }
            }
            if (!Child_) {
                kthrow kexception() << "nginx did not start";
            }
        }

        ui16 Port() const noexcept { return Port_; }
        const std::string& Dir() const noexcept { return Dir_.Path(); }

    private:
        TTempDir Dir_;
        ui16 Port_ = 0;
        std::unique_ptr<TChild> Child_;
    };

    // nginx on 127.0.0.1 and a unix socket, with the locations the tests ask for:
    //   /fixed    200 "fixed body"        /conn     200 with nginx's connection number
    //   /missing  404                      /moved    301 to /fixed
    //   /files/   files under Dir()/files (gzip when asked)
    //   /hundred  200 with 100 bytes
    //   /api/v1/validate/  200 {"ok":true,"valid":true}, a validation service's answer
    //   /coded/   files under Dir()/coded as they are, with "Content-Encoding:"
    //             and the query's "coding" value
    class TNginx {
    public:
        explicit TNginx(int keepaliveRequests = 1000, const std::string& keepaliveTimeout = "60s")
            : Process_([&](const std::string& dir, ui16 port) {
                mkdir((dir + "/files").c_str(), 0755);
                std::ofstream(dir + "/files/big.txt") << std::string(200000, 'b');
                WriteConfig(dir, port, keepaliveRequests, keepaliveTimeout);
            }) {
            // nginx may bind the unix socket after its port already answers.
            for (int i = 0; i < 1000 && !AcceptsOnUnixSocket(); ++i) {
                usleep(10000);
            }
        }

        ui16 Port() const noexcept { return Process_.Port(); }
        const std::string& Dir() const noexcept { return Process_.Dir(); }
        std::string UnixSocket() const { return Dir() + "/nginx.sock"; }

    private:
        bool AcceptsOnUnixSocket() const {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::string path = UnixSocket();
            path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            const bool up = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
            if (fd >= 0) {
                close(fd);
            }
            return up;
        }

        static void WriteConfig(const std::string& d, ui16 port, int keepaliveRequests,
                                const std::string& keepaliveTimeout) {
            std::ofstream conf(d + "/nginx.conf");
            conf << NginxPreamble(d, 1) << "  keepalive_requests " << keepaliveRequests << ";\n  keepalive_timeout " << keepaliveTimeout
                 << ";\n"
                 << "  gzip on;\n  gzip_min_length 1;\n  gzip_types text/plain;\n  default_type text/plain;\n"
                 << "  server {\n    listen 127.0.0.1:" << port << ";\n    listen unix:" << d << "/nginx.sock;\n"
                 << "    location = /fixed { return 200 \"fixed body\"; }\n"
                 << "    location = /conn { return 200 \"$connection\"; }\n"
                 << "    location = /missing { return 404; }\n"
                 << "    location = /moved { return 301 /fixed; }\n"
                 << "    location = /hundred { return 200 \"" << std::string(100, 'h') << "\"; }\n"
                 << "    location /files/ { alias " << d << "/files/; }\n"
                 << "    location /api/v1/validate/ { return 200 '{\"ok\":true,\"valid\":true}'; }\n"
                 << CodedLocation(d) << "  }\n}\n";
        }

        TNginxProcess Process_;
    };
}  // namespace NHttpTesting
