// Echo requests between two requesters over real hosts on a fake link whose
// path changes, pass by pass on a clock of the test's own: the packet size
// follows the path, a ProbeReply forged in either end's name lifts it for a
// moment at most, and a request whose answer the path cannot carry fails
// soon after the server gave the answer up.

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/udp_http/testing/requesters_on_link.h"

using namespace NKivPakrel;
using namespace NPakrelTesting;

namespace {
    // Datagrams of one direction: how many of each kind went, the largest
    // that arrives (0: any), and the share lost at random.
    struct TDirection {
        size_t Most = 0;
        double Loss = 0;
        std::mt19937 Random{7};
        int Jumbo = 0;          // data packets of 8800 bytes
        int Standard = 0;       // data packets of 1350 bytes
        int Probes = 0;            // 8900-byte Probes
        bool ProbeNow = false;     // one went in the last pass
        bool StandardNow = false;  // a standard data packet went in the last pass

        // Whether the datagram is lost.
        bool Carry(const std::string& d) {
            const char type = d.size() > 8 ? d[8] : -1;
            Jumbo += type == DataJumbo;
            Standard += type == DataStandard;
            StandardNow |= type == DataStandard;
            if (type == Probe && d.size() == MaxDatagramSize) {
                Probes += 1;
                ProbeNow = true;
            }
            return (Most != 0 && d.size() > Most) || (Loss > 0 && std::uniform_real_distribution<>()(Random) < Loss);
        }
    };

    // A client that sends 64 KiB echo requests to a server every half second.
    struct TEchoes: NUdpHttpTesting::TRequestersOnLink {
        // What a path that drops IP fragments, or one through a tunnel,
        // carries at most: standard packets pass, jumbo ones do not.
        static constexpr size_t Narrow = 1400;
        static constexpr size_t EchoSize = 64 << 10;
        double Every = 0.5;
        // How long the client gives each request.
        double Patience = 5;

        TDirection ToServer;
        TDirection ToClient;
        // The server echoes what it takes in (else the test answers).
        bool Echo = true;
        // Runs after every pass.
        std::function<void()> EachPass;

        // Of the echoes sent: answered with their own data within Patience,
        // answered with other data, and all.
        struct TTally {
            int Ok = 0;
            int Wrong = 0;
            int Sent = 0;
            std::vector<double> Seconds;  // each of those ok took

            double Median() {
                if (Seconds.empty()) {
                    return 0;
                }
                std::sort(Seconds.begin(), Seconds.end());
                return Seconds[Seconds.size() / 2];
            }
        };

        TEchoes() {
            Link.DropToReceiver = [this](const std::string& d) { return ToServer.Carry(d); };
            Link.DropToSender = [this](const std::string& d) { return ToClient.Carry(d); };
        }

        // A pass of each; the server echoes what it took in.
        void Pass(double dt = 0.01) {
            ToServer.ProbeNow = ToClient.ProbeNow = false;
            ToServer.StandardNow = ToClient.StandardNow = false;
            Step(dt);
            if (Echo) {
                for (THolder<TIncomingUdpRequest>& request : ServerEvents->Incoming) {
                    Server->SendResponse(request->ReqId, &request->Data);
                }
                ServerEvents->Incoming.clear();
            }
            if (EachPass) {
                EachPass();
            }
        }

        // Sends an echo every half second for `seconds`, and passes until
        // each has ended (a request not answered within Patience is
        // cancelled then).
        TTally Run(double seconds) {
            struct TEcho {
                TString Data;
                double Sent = 0;
            };
            std::map<TGUID, TEcho> open;
            TTally tally;
            const double end = Link.Now + seconds;
            double next = Link.Now;
            while (Link.Now < end || !open.empty()) {
                if (Link.Now < end && Link.Now >= next) {
                    const TGUID id{{static_cast<ui32>(++Serial_), 7, 7, 7}};
                    TEcho& echo = open[id];
                    echo.Data = Pattern(EchoSize, static_cast<ui32>(Serial_));
                    echo.Sent = Link.Now;
                    Client->SendRequest(Link.ReceiverPeer(), "/echo", echo.Data, id);
                    tally.Sent += 1;
                    next += Every;
                }
                Pass();
                for (auto it = open.begin(); it != open.end();) {
                    auto result = ClientEvents->Results.find(it->first);
                    if (result == ClientEvents->Results.end()) {
                        if (Link.Now - it->second.Sent > Patience) {
                            Client->CancelRequest(it->first);
                        }
                        ++it;
                        continue;
                    }
                    if (result->second->Ok == TUdpRequestResult::Answered) {
                        const bool own = result->second->Data == it->second.Data;
                        const double took = Link.Now - it->second.Sent;
                        if (own && took <= Patience) {
                            tally.Ok += 1;
                            tally.Seconds.push_back(took);
                        }
                        tally.Wrong += !own;
                    }
                    ClientEvents->Results.erase(result);
                    it = open.erase(it);
                }
            }
            return tally;
        }

        // A ProbeReply of 9 bytes forged in the server's name to the client's
        // port, or in the client's name to the server's.
        void ForgeReply(bool toClient) {
            std::string body;
            Put<ui32>(body, 0);
            body.push_back(ProbeReply);
            toClient ? Link.Forge(body) : Link.ForgeToReceiver(body);
        }

    private:
        int Serial_ = 0;
    };

    // The window of the client's congestion control toward the server, as
    // its debug text shows it.
    double ClientWindow(TEchoes& e) {
        const TString text = e.Link.Sender->GetDebugText();
        const size_t at = text.find("Window: ");
        return at == TString::npos ? -1 : std::stod(std::string(text.c_str() + at + 8));
    }

    // At least 95 of 100.
    void ExpectMostOk(const TEchoes::TTally& tally) {
        EXPECT_GT(tally.Sent, 0);
        EXPECT_GE(tally.Ok * 100, tally.Sent * 95) << tally.Ok << " of " << tally.Sent << " answered in time";
        EXPECT_EQ(tally.Wrong, 0);
    }
}  // namespace

TEST(PakrelPath, EchoesGoOnWhenThePathStopsCarryingJumboDatagrams) {
    // A firewall that starts dropping IP fragments, a route through a
    // tunnel: after 10 s datagrams over 1400 bytes are lost, both ways.
    TEchoes e;
    const TEchoes::TTally before = e.Run(10);
    EXPECT_EQ(before.Ok, before.Sent);
    EXPECT_GT(e.ToServer.Jumbo, 0);
    EXPECT_GT(e.ToClient.Jumbo, 0);
    EXPECT_EQ(e.ToServer.Standard + e.ToClient.Standard, 0);

    e.ToServer.Most = e.ToClient.Most = TEchoes::Narrow;
    // Each side sends jumbo data packets for 2 s at most after its first
    // one past the change (the server's wait for requests that come again).
    double firstJumbo[2] = {-1, -1};
    double lastJumbo[2] = {-1, -1};
    int jumbo[2] = {e.ToServer.Jumbo, e.ToClient.Jumbo};
    e.EachPass = [&] {
        const int now[2] = {e.ToServer.Jumbo, e.ToClient.Jumbo};
        for (int side = 0; side < 2; ++side) {
            if (now[side] != jumbo[side]) {
                jumbo[side] = now[side];
                lastJumbo[side] = e.Link.Now;
                if (firstJumbo[side] < 0) {
                    firstJumbo[side] = e.Link.Now;
                }
            }
        }
    };
    const TEchoes::TTally during = e.Run(5);
    EXPECT_EQ(during.Wrong, 0);
    // Echoes sent 5 s or more after the change.
    ExpectMostOk(e.Run(40));
    EXPECT_LT(lastJumbo[0] - firstJumbo[0], 2) << "requests";
    EXPECT_LT(lastJumbo[1] - firstJumbo[1], 2) << "answers";
    EXPECT_GT(e.ToServer.Standard, 0);
    EXPECT_GT(e.ToClient.Standard, 0);
}

TEST(PakrelPath, OrdinaryLossKeepsJumboPackets) {
    // Lost jumbo packets among acknowledged ones are loss, not a path that
    // stopped carrying them.
    for (const double loss : {0.01, 0.05}) {
        SCOPED_TRACE(loss);
        TEchoes e;
        e.ToServer.Loss = e.ToClient.Loss = loss;
        ExpectMostOk(e.Run(60));
        EXPECT_GT(e.ToServer.Jumbo, 0);
        EXPECT_GT(e.ToClient.Jumbo, 0);
        EXPECT_EQ(e.ToServer.Standard, 0);
        EXPECT_EQ(e.ToClient.Standard, 0);
    }
}

TEST(PakrelPath, AForgedProbeReplyLiftsThePacketSizeAMomentAtMost) {
    // A path that drops datagrams over 1400 bytes from the start; ProbeReplies
    // forged to either end: one with no Probe out, one at the worst time
    // (just after that end sent a Probe, which the forger does not see), or
    // one after each of its Probes.
    enum class EWhen { NoProbe, OneProbe, EveryProbe };
    struct TCase {
        const char* Name;
        bool ToClient;
        EWhen When;
    };
    const TCase cases[] = {
        {"to the client, with no Probe out", true, EWhen::NoProbe},
        {"to the server, with no Probe out", false, EWhen::NoProbe},
        {"to the client, during its Probe", true, EWhen::OneProbe},
        {"to the server, during its Probe", false, EWhen::OneProbe},
        {"to the client, during each of its Probes", true, EWhen::EveryProbe},
        {"to the server, during each of its Probes", false, EWhen::EveryProbe},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TEchoes e;
        e.ToServer.Most = e.ToClient.Most = TEchoes::Narrow;
        ExpectMostOk(e.Run(10));
        TDirection& from = c.ToClient ? e.ToServer : e.ToClient;  // the forged end's datagrams
        EXPECT_EQ(from.Jumbo, 0);
        const int probes = from.Probes;
        // The end probes for jumbo packets now and then while it sends (1 s
        // and 3 s after it fell back, then every 4 s); a Probe is answered
        // for a second at most.
        int forged = 0;
        e.EachPass = [&] {
            const bool now = c.When == EWhen::NoProbe ? from.Probes == probes && !from.ProbeNow : from.ProbeNow;
            if (now && (forged == 0 || c.When == EWhen::EveryProbe)) {
                forged += 1;
                e.ForgeReply(c.ToClient);
            }
        };
        // Each lift costs its jumbo packets lost for a few timeouts, and
        // then they go again in standard ones.
        ExpectMostOk(e.Run(30));
        ASSERT_GT(forged, 0);
        if (c.When == EWhen::NoProbe) {
            EXPECT_EQ(from.Jumbo, 0) << "a reply that answers no Probe changed the packet size";
        } else {
            EXPECT_GT(from.Jumbo, 0) << "lifted, lost and fallen back";
        }
        if (c.When == EWhen::EveryProbe) {
            // A lift that no data confirmed leaves the Probes 4 s apart.
            EXPECT_LE(forged, 30 / 4 + 1);
        }
        // Back on standard packets: nothing lost waits for a forger.
        const int jumbo = from.Jumbo;
        e.EachPass = {};
        ExpectMostOk(e.Run(10));
        EXPECT_EQ(from.Jumbo, jumbo);
    }
}

TEST(PakrelPath, ARequestWhoseAnswerThePathCannotCarryFailsSoonAfterTheAnswer) {
    // Datagrams over 1000 bytes from the server are lost: small requests
    // arrive, their 64 KiB answers never do, not even in standard packets.
    TEchoes e;
    e.Echo = false;
    e.ToClient.Most = 1000;
    std::map<TGUID, double> ended;
    double firstAnswer = -1;
    double firstPacket = -1;  // of the first answer, on the wire
    double letGo = -1;        // when the server held no answer any more
    e.EachPass = [&] {
        for (THolder<TIncomingUdpRequest>& request : e.ServerEvents->Incoming) {
            TVector<char> answer(TEchoes::EchoSize, 'a');
            e.Server->SendResponse(request->ReqId, &answer);
            if (firstAnswer < 0) {
                firstAnswer = e.Link.Now;
            }
        }
        e.ServerEvents->Incoming.clear();
        if (firstPacket < 0 && e.ToClient.Standard > 0) {
            firstPacket = e.Link.Now;
        }
        if (letGo < 0 && firstAnswer >= 0 && e.Server->ServedCount() == 0) {
            letGo = e.Link.Now;
        }
        for (const auto& [id, result] : e.ClientEvents->Results) {
            ended.try_emplace(id, e.Link.Now);
        }
    };
    const ui32 count = 20;
    for (ui32 n = 1; n <= count; ++n) {
        e.Client->SendRequest(e.Link.ReceiverPeer(), "/small", "?", TGUID{{n, 8, 8, 8}});
        e.Pass(0.5);
    }
    for (const double start = e.Link.Now; ended.size() < count && e.Link.Now - start < 200;) {
        e.Pass();
    }
    ASSERT_EQ(ended.size(), count);
    // On this link, with its short round trips, the no-progress limit is its
    // least, 20 s: the first answer fails so long after its first packet
    // went, and those queued behind it with it.
    EXPECT_LE(letGo - firstPacket, 20.1);
    // Each request learns it from the server's notice, sent at once, or at
    // its next ping, 15 s at most after: both small messages, which a path
    // whose window its losses shrank carries a few a second.
    for (const auto& [id, result] : e.ClientEvents->Results) {
        EXPECT_EQ(result->Ok, TUdpRequestResult::Failed);
        EXPECT_EQ(result->Error, "failed udp ping");
        EXPECT_LE(ended[id] - letGo, 20) << "it waited on an answer the server gave up";
    }
}

TEST(PakrelPath, AReplyForgedAtEachRaiseProbeOnALongPathCostsOnePacketsTimeoutAndNoWindow) {
    // 50 ms each way, and datagrams over 1400 bytes dropped from the start:
    // the client, on standard packets, probes for jumbo ones now and then,
    // and a forger answers each Probe at once in the server's name. Each
    // lift sends one jumbo packet, which times out, and the client falls
    // back with the window it had; the echoes fare as they do without the
    // forger.
    // An echo a second; the window grows for half a minute first.
    auto path = [](TEchoes& e) {
        e.Link.DelayToReceiver = e.Link.DelayToSender = 0.05;
        e.ToServer.Most = e.ToClient.Most = TEchoes::Narrow;
        e.Every = 1;
        e.Run(30);
        EXPECT_EQ(e.ToServer.Jumbo, 0);
    };
    TEchoes quiet;
    path(quiet);
    TEchoes::TTally without = quiet.Run(60);

    TEchoes e;
    path(e);
    int lifts = 0;
    double windowAtLift = -1;
    int jumboAtLift = 0;
    bool fellBack = true;
    e.EachPass = [&] {
        if (e.ToServer.ProbeNow) {
            e.ForgeReply(true);
            lifts += 1;
            windowAtLift = ClientWindow(e);
            jumboAtLift = e.ToServer.Jumbo;
            fellBack = false;
        } else if (!fellBack && e.ToServer.Jumbo > jumboAtLift && e.ToServer.StandardNow) {
            fellBack = true;
            EXPECT_GE(ClientWindow(e), windowAtLift) << "lift " << lifts;
        }
    };
    TEchoes::TTally with = e.Run(60);
    ASSERT_GT(lifts, 5);
    EXPECT_GT(e.ToServer.Jumbo, 0) << "lifted";
    EXPECT_LE(e.ToServer.Jumbo, lifts) << "one jumbo packet a lift";
    ExpectMostOk(with);
    EXPECT_GE(with.Ok * 100, without.Ok * 95);
    EXPECT_LE(with.Median(), 2 * without.Median());
}
