#pragma once

// An HTTP server of ours on a port from the kernel, with a callback given as
// a function, and blocking loopback helpers for talking to it.

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/http/http_request.h"
#include "library/cpp/kiv/testing/sockets.h"
#include "util/generic/exception.h"

namespace NHttpTesting {
    class TServer: public NKiv::IOnRequest {
    public:
        using TFunc = std::function<void(NKiv::IRequestRef)>;

        // Takes a free port (retrying when another process takes it first).
        explicit TServer(TFunc func, const char* scheme = "http") : Func_(std::move(func)) {
            for (int attempt = 0; attempt < 10 && !Server_; ++attempt) {
                Port_ = NKivTesting::KernelPort();
                const TString where = TString(scheme) + "://localhost:" + std::to_string(Port_).c_str() + "/";
                try {
                    Server_ = NKiv::ProtocolFactory()->Protocol(scheme)->CreateRequester(this, NKiv::TParsedLocation(where));
                } catch (const TSystemError& e) {
                    if (e.Status() != EADDRINUSE) {
                        throw;
                    }
                }
            }
            if (!Server_) {
                kthrow kexception() << "no free port for the server";
            }
        }

        ~TServer() override { Stop(); }

        void OnRequest(NKiv::IRequestRef request) override { Func_(std::move(request)); }

        void Stop() { Server_.Reset(); }
        ui16 Port() const noexcept { return Port_; }

    private:
        TFunc Func_;
        ui16 Port_ = 0;
        NKiv::IRequesterRef Server_;
    };

    // Answers requests later, each from a thread of its own; the threads are
    // joined by Join and at the end, which must come before the server's.
    class TLateAnswers {
    public:
        ~TLateAnswers() { Join(); }

        // Answers `text` to `request` after `ms` milliseconds.
        void Answer(NKiv::IRequestRef request, int ms, std::string text) {
            Start([request = std::move(request), ms, text = std::move(text)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                NKiv::IRequest::TData body(text.begin(), text.end());
                request->SendReply(body);
            });
        }

        // Answers `size` bytes of `byte` to `request` at once, made on a
        // thread of its own: under ThreadSanitizer every megabyte written
        // costs a thread tenths of a second, which on a server's own thread
        // would hold up its other clients.
        void AnswerBulk(NKiv::IRequestRef request, size_t size, char byte) {
            Start([request = std::move(request), size, byte]() mutable {
                NKiv::IRequest::TData body(size, byte);
                request->SendReply(body);
            });
        }

        void Join() {
            std::vector<std::thread> threads;
            {
                std::lock_guard guard(Lock_);
                threads.swap(Threads_);
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
        }

    private:
        template <typename TFunc>
        void Start(TFunc&& answer) {
            std::lock_guard guard(Lock_);
            Threads_.emplace_back(std::forward<TFunc>(answer));
        }

        std::mutex Lock_;
        std::vector<std::thread> Threads_;
    };

    // What came back on a connection: the bytes, and whether the server closed it.
    struct TReceived {
        std::string Text;
        bool Closed = false;
    };

    // Reads until the peer closes, nothing arrives for `quietMs`, or at
    // least `enough` bytes have come: a test that knows how much it waits
    // for gives a slow server a long `quietMs` and need not wait it out.
    inline TReceived ReadAvailable(int fd, int quietMs, size_t enough = SIZE_MAX) {
        TReceived out;
        char buf[65536];
        pollfd p{fd, POLLIN, 0};
        while (out.Text.size() < enough && poll(&p, 1, quietMs) == 1) {
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                out.Closed = true;
                break;
            }
            out.Text.append(buf, size_t(n));
        }
        return out;
    }

    // Sends `bytes` on a new connection and reads what comes back (as
    // ReadAvailable).
    inline TReceived Exchange(ui16 port, const std::string& bytes, int quietMs = 1000, size_t enough = SIZE_MAX) {
        TSocketHandle sock = NKivTesting::ConnectLoopback(port);
        NKivTesting::SendAll(sock, bytes.data(), bytes.size());
        return ReadAvailable(sock, quietMs, enough);
    }

    // The standard output of a shell command.
    inline std::string RunCommand(const std::string& command) {
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            kthrow TSystemError() << "popen";
        }
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
            out.append(buf, n);
        }
        pclose(pipe);
        return out;
    }

    // What ApacheBench prints for `args`, stderr included; each reply may
    // take 10 s, the whole run 60 s.
    inline std::string Ab(const std::string& args) {
        return RunCommand("/usr/bin/timeout 60 /usr/bin/ab -s 10 " + args + " 2>&1");
    }

    // The steps of server_client.py's "sequence" that ask for /fixed by HEAD,
    // GET, HEAD and GET on one connection, quoted for the shell, and what they
    // read from a server whose /fixed answers "fixed body" with `connection`
    // as its Connection header.
    inline const std::string HeadAndGetSteps =
        "'[[\"HEAD\", \"/fixed\", \"\"], [\"GET\", \"/fixed\", \"\"], [\"HEAD\", \"/fixed\", \"\"], "
        "[\"GET\", \"/fixed\", \"\"]]'";
    inline std::string HeadAndGetAnswers(const std::string& connection) {
        const std::string head = "[200, \"10\", \"" + connection + "\", \"\"]";
        const std::string get = "[200, \"10\", \"" + connection + "\", \"fixed body\"]";
        return "[" + head + ", " + get + ", " + head + ", " + get + "]\n";
    }

    // Sets an option for a scope.
    template <typename T>
    class TOptionScope {
    public:
        TOptionScope(std::atomic<T>& option, T value) : Option_(option), Old_(option.load()) { option.store(value); }
        ~TOptionScope() { Option_.store(Old_); }

    private:
        std::atomic<T>& Option_;
        const T Old_;
    };
}  // namespace NHttpTesting

#include "library/cpp/kiv/http/testing/peers.h"

namespace NHttpTesting {
    // nginx as a reverse proxy in front of a server of ours: every path goes
    // to 127.0.0.1:upstream over a keep-alive pool of connections.
    class TNginxProxy {
    public:
        explicit TNginxProxy(ui16 upstream)
            : Process_([upstream](const std::string& d, ui16 port) {
                std::ofstream(d + "/nginx.conf")
                    << NginxPreamble(d, 1) << "  upstream ours { server 127.0.0.1:" << upstream << "; keepalive 4; }\n"
                    << "  server {\n    listen 127.0.0.1:" << port << ";\n"
                    << "    location / { proxy_pass http://ours; proxy_http_version 1.1;\n"
                    << "      proxy_set_header Connection \"\"; proxy_request_buffering off; }\n"
                    << "  }\n}\n";
            }) {
        }

        ui16 Port() const noexcept { return Process_.Port(); }

    private:
        TNginxProcess Process_;
    };
}  // namespace NHttpTesting
