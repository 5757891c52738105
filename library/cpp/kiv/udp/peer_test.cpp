// Our "udp" client and server against an independent peer in Python, written
// from the datagram layout alone (testing/peer.py).

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "library/cpp/kiv/udp/testing/udp.h"
#include "util/system/testing/program_path.h"

namespace {
    TString Text(const std::string& text) {
        return TString(text.c_str(), text.size());
    }

    // The peer as a server on `host`, stopped by a request for "quit".
    class TPythonServer {
    public:
        explicit TPythonServer(const char* host) {
            const std::string command = "python3 " + ProgramRelativePath(VESKLER_UDP_PEER) + " server " + host;
            Pipe_ = popen(command.c_str(), "r");
            char line[32] = {};
            if (Pipe_ && fgets(line, sizeof(line), Pipe_)) {
                Port_ = atoi(line);
            }
        }
        ~TPythonServer() {
            if (Pipe_) {
                pclose(Pipe_);
            }
        }

        int Port() const noexcept { return Port_; }
        // Waits for the peer to end; its exit status.
        int Finish() {
            const int status = pclose(Pipe_);
            Pipe_ = nullptr;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }

    private:
        FILE* Pipe_ = nullptr;
        int Port_ = 0;
    };
}  // namespace

TEST(UdpPeer, OurClientAgainstThePythonServer) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        TPythonServer server(host);
        ASSERT_GT(server.Port(), 0) << host;
        const TString base = "udp://" + Text(host[0] == ':' ? "[::1]" : host) + ":" +
                             Text(std::to_string(server.Port())) + "/";
        // The request to "e" and its "py:e:" reply both fill a datagram exactly.
        const size_t largest = (host[0] == ':' ? 65527 : 65507) - 34;
        struct TCase {
            TString Service;
            TString Data;
        };
        TString binary;
        for (size_t i = 0; i < largest; ++i) {
            binary.push_back(static_cast<char>(i * 7 + 3));
        }
        const TCase cases[] = {{"echo", "hello"}, {"", ""}, {"e", binary}, {"quit", "bye"}};
        for (const TCase& c : cases) {
            const NKiv::TResponseRef answer = UdpAnswer(UdpRequest(base + c.Service, c.Data));
            ASSERT_TRUE(answer) << host << " " << c.Service;
            EXPECT_FALSE(answer->Error);
            EXPECT_EQ(answer->Data, "py:" + c.Service + ":" + c.Data) << host << " " << c.Service;
        }
        EXPECT_EQ(server.Finish(), 0) << host;
    }
}

TEST(UdpPeer, ThePythonClientAgainstOurServer) {
    TUdpEchoServer server;
    for (const int family : {AF_INET, AF_INET6}) {
        const std::string command = "python3 " + ProgramRelativePath(VESKLER_UDP_PEER) + " client " +
                                    (family == AF_INET ? "127.0.0.1 " : "::1 ") + std::to_string(server.Port(family));
        const int status = system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << command;
        EXPECT_EQ(WEXITSTATUS(status), 0) << command;
    }
    // The damaged request never reached the callback; the others did.
    EXPECT_EQ(server.Ids().size(), 10u);
}
