// A requester against the independent Python peer over loopback: a slow
// serving side kept alive by pings, one that forgot the request, malformed
// responses, and hostile payloads sent to a serving requester as real
// transfers.

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/udp_http/testing/stop_at_end.h"
#include "library/cpp/pakrel/udp_http/testing/waiting_collector.h"
#include "library/cpp/pakrel/udp_http/udp_http.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "library/cpp/pakrel/v6/transfer_budget.h"
#include "util/system/testing/program_path.h"

using namespace NKivPakrel;
using namespace NUdpHttpTesting;
using NPakrelTesting::Loopback;

namespace {
    // How long a request to a live peer may take to end: its transfer, the
    // silence before its ping, the ping's transfer and the silence after it,
    // each at its longest.
    const double RequestEndSeconds = 2 * (TUdpHttp::SilenceLimit + NPakrel::NPrivate::THostBounds().MaxStall);
    // How long a peer may live: the requests' ends, then its "quit", which may
    // wait behind a transfer of its own (60 s at most in the script) and
    // takes a transfer at its longest. Past it the peer is killed.
    const int PeerLifeSeconds =
        static_cast<int>(RequestEndSeconds + 60 + NPakrel::NPrivate::THostBounds().MaxStall);

    // The Python peer in a mode of its own; its first output line is its port.
    class TPeer {
    public:
        explicit TPeer(const std::string& args) {
            Pipe_ = popen(("/usr/bin/timeout -s KILL " + std::to_string(PeerLifeSeconds) + " python3 " +
                           ProgramRelativePath(PAKREL_PEER) + " " + args)
                              .c_str(),
                          "r");
            char line[64] = {};
            if (Pipe_ && fgets(line, sizeof(line), Pipe_)) {
                Port = atoi(line);
            }
        }
        // The rest of its output once it has ended, and a last line when it
        // was killed at the end of its life.
        std::string Finish() {
            std::string out;
            char line[256];
            while (Pipe_ && fgets(line, sizeof(line), Pipe_)) {
                out += line;
            }
            if (Pipe_) {
                const int status = pclose(Pipe_);
                Pipe_ = nullptr;
                if (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) {
                    out += "(killed after " + std::to_string(PeerLifeSeconds) + " s)\n";
                }
            }
            return out;
        }
        ~TPeer() { Finish(); }

        int Port = 0;

    private:
        FILE* Pipe_ = nullptr;
    };

    TGUID PeerGuid(ui32 n) {
        return TGUID{{n, 0xabc, 0xdef, 0x123}};
    }

    const TUdpRequestResult* ResultOf(TWaitingCollector& c, const TGUID& id) {
        for (const auto& r : c.Results) {
            if (r->ReqId == id) {
                return r.get();
            }
        }
        return nullptr;
    }

    // The results so far, one a line: the request's number, how it ended, why.
    std::string ResultsText(TWaitingCollector& c) {
        std::lock_guard<std::mutex> g(c.Lock());
        std::string text = std::to_string(c.Results.size()) + " results";
        for (const auto& r : c.Results) {
            const char* ended = r->Ok == TUdpRequestResult::Answered ? "answered" : "failed";
            text += "\n" + std::to_string(r->ReqId.Words[0]) + ": " + ended + " " + std::string(r->Error);
        }
        return text;
    }
}  // namespace

TEST(PakrelRequesterPeer, SlowPeerIsPingedAndForgetfulPeerFails) {
    TPeer slow("serve 127.0.0.1 ok 20");
    TPeer forgetful("serve 127.0.0.1 forget 0");
    ASSERT_GT(slow.Port, 0);
    ASSERT_GT(forgetful.Port, 0);
    auto collector = MakeIntrusive<TWaitingCollector>();
    auto client = CreateUdpHttp(0, collector, -1);
    TStopAtEnd stopClient(client);
    client->SendRequest(Loopback(slow.Port), "/s", "hello", PeerGuid(1));
    client->SendRequest(Loopback(forgetful.Port), "/f", "lost", PeerGuid(2));
    // Ended or not, the peers are told to quit below, so that they end too.
    if (collector->WaitFor([&] { return collector->Results.size() == 2; }, RequestEndSeconds)) {
        std::lock_guard<std::mutex> g(collector->Lock());
        EXPECT_EQ(ResultOf(*collector, PeerGuid(1))->Ok, TUdpRequestResult::Answered);
        EXPECT_EQ(ResultOf(*collector, PeerGuid(1))->Data, "ok:hello");
        EXPECT_EQ(ResultOf(*collector, PeerGuid(2))->Ok, TUdpRequestResult::Failed);
        EXPECT_EQ(ResultOf(*collector, PeerGuid(2))->Error, "failed udp ping");
    } else {
        ADD_FAILURE() << "not every request ended in " << RequestEndSeconds << " s: " << ResultsText(*collector);
    }
    client->SendRequest(Loopback(slow.Port), "quit", "", PeerGuid(3));
    client->SendRequest(Loopback(forgetful.Port), "quit", "", PeerGuid(4));
    EXPECT_EQ(slow.Finish(), "ping 1\n");
    EXPECT_EQ(forgetful.Finish(), "ping 0\n");
}

TEST(PakrelRequesterPeer, MalformedResponsesFail) {
    TPeer lying("serve 127.0.0.1 long 0");
    TPeer local("serve 127.0.0.1 local 0");
    auto collector = MakeIntrusive<TWaitingCollector>();
    auto client = CreateUdpHttp(0, collector, -1);
    TStopAtEnd stopClient(client);
    client->SendRequest(Loopback(lying.Port), "/", "a", PeerGuid(1));
    client->SendRequest(Loopback(local.Port), "/", "b", PeerGuid(2));
    collector->WaitFor([&] { return collector->Results.size() == 2; });
    {
        std::lock_guard<std::mutex> g(collector->Lock());
        EXPECT_EQ(collector->Results.size(), 2u);
        for (const auto& r : collector->Results) {
            EXPECT_EQ(r->Ok, TUdpRequestResult::Failed);
            EXPECT_EQ(r->Error, "malformed response");
            EXPECT_EQ(r->Data, "");
        }
    }
    client->SendRequest(Loopback(lying.Port), "quit", "", PeerGuid(3));
    client->SendRequest(Loopback(local.Port), "quit", "", PeerGuid(4));
    lying.Finish();
    local.Finish();
}

TEST(PakrelRequesterPeer, HostilePayloadsThroughRealTransfers) {
    auto collector = MakeIntrusive<TWaitingCollector>();
    auto server = CreateUdpHttp(0, collector, -1);
    TStopAtEnd stopServer(server);  // it answers none of them
    server->SetCancelReporting();
    TPeer hostile("hostile 127.0.0.1 " + std::to_string(server->GetPort()));
    auto done = [&] {
        for (const auto& r : collector->Incoming) {
            if (r->Url == "done") {
                return true;
            }
        }
        return false;
    };
    collector->WaitFor(done);
    EXPECT_EQ(hostile.Finish(), "");
    std::lock_guard<std::mutex> g(collector->Lock());
    EXPECT_EQ(collector->Incoming.size(), 7u) << "five malformed type 0, one type 4 without a segment, done";
    for (const auto& r : collector->Incoming) {
        if (r->Url != "done") {
            EXPECT_EQ(r->Url, "");
            EXPECT_TRUE(r->Data.empty());
        }
    }
    EXPECT_TRUE(collector->Canceled.empty());
    EXPECT_TRUE(collector->Results.empty());
}
