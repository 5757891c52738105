// Two requesters over real hosts joined by a fake link, pass by pass on a
// clock of the test's own: forged datagrams reach the transfers of a request
// or of its answer, on the sending or the receiving side; each request they
// reach ends within a bound, and the requests after it are answered.

#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/udp_http/testing/requesters_on_link.h"

using namespace NKivPakrel;
using namespace NPakrelTesting;

namespace {
    // Each request a forgery reaches ends within this much of the clock.
    constexpr double EndBound = 60;

    // A data datagram as the link carries it: its transfer id, type and
    // index, and the message id that packet 0 carries in clear.
    struct TData {
        int Id = 0;
        char Type = 0;
        i32 Index = 0;
        std::string MessageId;
    };

    bool IsData(const std::string& d, TData* data) {
        if (d.size() < 17 || !NPakrel::IsDataPacket(d[8])) {
            return false;
        }
        data->Id = Get<int>(d, 4);
        data->Type = d[8];
        data->Index = Get<i32>(d, 13);
        data->MessageId = data->Index == 0 && d.size() >= 33 ? d.substr(17, 16) : std::string();
        return true;
    }

    // What a forger does with the datagrams of one direction it sees: may
    // forge, and says whether the datagram is lost.
    using TForger = std::function<bool(TFakeLink&, const TData&)>;

    // In the network form, 100 000 bytes are 12 packets.
    struct TRequesters: NUdpHttpTesting::TRequestersOnLink {
        // Forgers of the requests' datagrams (client to server) and of the
        // answers' (server to client).
        TForger OnRequestData;
        TForger OnAnswerData;

        TRequesters() {
            Link.DropToReceiver = [this](const std::string& d) {
                TData data;
                return OnRequestData && IsData(d, &data) && OnRequestData(Link, data);
            };
            Link.DropToSender = [this](const std::string& d) {
                TData data;
                return OnAnswerData && IsData(d, &data) && OnAnswerData(Link, data);
            };
        }

        // A pass of each; the server answers what it took in with "ok:" and the data.
        void Pass(double dt = 0.01) {
            Step(dt);
            for (THolder<TIncomingUdpRequest>& request : ServerEvents->Incoming) {
                TVector<char> answer{'o', 'k', ':'};
                answer.insert(answer.end(), request->Data.begin(), request->Data.end());
                Server->SendResponse(request->ReqId, &answer);
            }
            ServerEvents->Incoming.clear();
        }

        // Sends request `n`; passes until it has a result or EndBound passed.
        // Its result (null when none came) and the seconds it took.
        const TUdpRequestResult* Request(ui32 n, double* seconds = nullptr) {
            const TGUID id{{n, 1, 2, 3}};
            const TString data = Pattern(100000, n);
            Client->SendRequest(Link.ReceiverPeer(), "/echo", data, id);
            const double start = Link.Now;
            while (!ClientEvents->Results.contains(id) && Link.Now - start < EndBound) {
                Pass();
            }
            if (seconds) {
                *seconds = Link.Now - start;
            }
            auto it = ClientEvents->Results.find(id);
            return it == ClientEvents->Results.end() ? nullptr : it->second.get();
        }

        // Whether request `n` was answered with its own data.
        bool Answered(ui32 n) {
            const TUdpRequestResult* result = Request(n);
            return result && result->Ok == TUdpRequestResult::Answered && result->Data == "ok:" + Pattern(100000, n);
        }
    };

    // Forges once, at the first data datagram of the first transfer it sees.
    TForger Once(std::function<bool(TFakeLink&, const TData&)> forge) {
        auto done = std::make_shared<bool>(false);
        return [done, forge](TFakeLink& link, const TData& data) {
            if (*done) {
                return false;
            }
            *done = true;
            return forge(link, data);
        };
    }

    char OtherSize(char type) {
        return type == DataJumbo ? DataStandard : DataJumbo;
    }
    size_t Full(char type) {
        return type == DataJumbo ? 8800 : 1350;
    }
}  // namespace

TEST(PakrelForged, OneForgedDatagramLetsTheRequestBeAnsweredAndTheNextToo) {
    // Each forgery reaches the first request or its answer.
    struct TCase {
        const char* Name;
        bool OnAnswer;
        TForger Forger;
    };
    // To the receiving side of a transfer, ahead of its real packets.
    auto toReceiver = [](bool answer, auto body) {
        return Once([answer, body](TFakeLink& link, const TData& data) {
            const std::string forged = body(data);
            answer ? link.Forge(forged) : link.ForgeToReceiver(forged);
            return false;
        });
    };
    // The first copy of packet 5 lost, and an Ack of it to the sending side.
    auto lostAndAcked = [](bool answer) {
        auto done = std::make_shared<bool>(false);
        return TForger([answer, done](TFakeLink& link, const TData& data) {
            if (*done || data.Index != 5) {
                return false;
            }
            *done = true;
            const std::string ack = AckBody(static_cast<ui32>(data.Id), 0, 5);
            answer ? link.ForgeToReceiver(ack) : link.Forge(ack);
            return true;
        });
    };
    auto pastEnd = [](const TData& d) { return FillerDataBody(d.Id, d.Type, 0, 40, Full(d.Type)); };
    const TCase cases[] = {
        {"a packet past the request's end", false, toReceiver(false, pastEnd)},
        {"a packet past the answer's end", true, toReceiver(true, pastEnd)},
        {"a packet of the other size in the request", false,
         toReceiver(
             false,
             [](const TData& d) { return FillerDataBody(d.Id, OtherSize(d.Type), 0, 1, Full(OtherSize(d.Type))); })},
        {"a short packet of the other size in the answer", true,
         toReceiver(true, [](const TData& d) { return FillerDataBody(d.Id, OtherSize(d.Type), 0, 1, 100); })},
        {"an Ack of a lost packet of the request", false, lostAndAcked(false)},
        {"an Ack of a lost packet of the answer", true, lostAndAcked(true)},
    };
    for (const TCase& c : cases) {
        TRequesters r;
        (c.OnAnswer ? r.OnAnswerData : r.OnRequestData) = c.Forger;
        EXPECT_TRUE(r.Answered(1)) << c.Name;
        EXPECT_TRUE(r.Answered(2)) << c.Name;
        EXPECT_TRUE(r.Answered(3)) << c.Name;
    }
}

TEST(PakrelForged, ACompleteWithTheMessageIdFailsTheRequestThroughItsPing) {
    // One who sees packet 0 learns the message id and ends the sending side
    // with success at once: the message never arrives, nothing waits for
    // ever, and the request fails when its ping finds the server without it.
    for (const bool onAnswer : {false, true}) {
        SCOPED_TRACE(onAnswer ? "the answer" : "the request");
        TRequesters r;
        (onAnswer ? r.OnAnswerData : r.OnRequestData) = Once([onAnswer](TFakeLink& link, const TData& data) {
            EXPECT_EQ(data.MessageId.size(), 16u);
            const std::string complete = CompleteBody(static_cast<ui32>(data.Id), data.MessageId.data());
            // To the side that sends it: the client for the request, the server for its answer.
            onAnswer ? link.ForgeToReceiver(complete) : link.Forge(complete);
            return true;  // and that datagram is lost
        });
        double seconds = 0;
        const TUdpRequestResult* result = r.Request(1, &seconds);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->Error, "failed udp ping");
        EXPECT_GE(seconds, TUdpHttp::SilenceLimit);
        EXPECT_LT(seconds, TUdpHttp::SilenceLimit + 1);
        EXPECT_TRUE(r.Answered(2));
    }
}

TEST(PakrelForged, ForgeriesBothWaysEndEachRequestAndTheLaterOnesAreAnswered) {
    // Seeded: the first two of four requests meet a few forged datagrams
    // each, on any side: data packets of any index, size and attempt to the
    // receiving side, Acks, Completes and Restarts to the sending side.
    for (ui32 seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(seed);
        std::set<int> attacked;
        auto forger = [&](bool answer) {
            return [&, answer](TFakeLink& link, const TData& data) {
                if (!attacked.contains(data.Id) && attacked.size() >= 4) {
                    return false;  // requests 3 and 4 and their answers go untouched
                }
                attacked.insert(data.Id);
                if (random() % 8 != 0) {
                    return false;
                }
                const i32 index = static_cast<i32>(random() % 20) - 1;
                std::string body;
                bool toSender = false;
                switch (random() % 4) {
                    case 0: {
                        const char type = random() % 2 ? DataJumbo : DataStandard;
                        body = FillerDataBody(static_cast<ui32>(data.Id), type, random() % 3 == 0, index,
                                              random() % 2 ? Full(type) : random() % Full(type));
                        break;
                    }
                    case 1:
                        body = AckBody(static_cast<ui32>(data.Id), random() % 2, index, static_cast<ui32>(random()));
                        toSender = true;
                        break;
                    case 2:
                        body = CompleteBody(static_cast<ui32>(data.Id), "xxxxxxxxxxxxxxxx", index);
                        toSender = true;
                        break;
                    default:
                        body = RestartBody(static_cast<ui32>(data.Id), random() % 3);
                        toSender = true;
                        break;
                }
                // The request's sender is the client, the answer's the server.
                (toSender == answer ? link.ForgeToReceiver(body) : link.Forge(body));
                return random() % 10 == 0;  // and now and then the real one is lost
            };
        };
        TRequesters r;
        r.OnRequestData = forger(false);
        r.OnAnswerData = forger(true);
        for (ui32 n = 1; n <= 2; ++n) {
            double seconds = 0;
            EXPECT_TRUE(r.Request(n, &seconds)) << "seed " << seed << ", request " << n << " after " << seconds << " s";
        }
        EXPECT_TRUE(r.Answered(3)) << "seed " << seed;
        EXPECT_TRUE(r.Answered(4)) << "seed " << seed;
    }
}

TEST(PakrelForged, APacket0PlantedUnderTheAnswersTransferIdLetsTheSameHostRequestBeAnswered) {
    // Same host: the answer travels in a segment. Ahead of the answer's
    // first datagram, a packet 0 that names a segment is planted at the
    // client under the answer's transfer id. With a segment that cannot be
    // attached, the client answered ShmFailed and the server ended the
    // answer's transfer (the request failed 15 s later with "failed udp
    // ping"); with one of the planter's, the answer came with its bytes.
    auto planted = MakeIntrusive<TSharedMemory>();
    ASSERT_TRUE(planted->Create(5000));
    memset(planted->GetPtr(), 'p', 5000);
    const struct {
        const char* Name;
        TGUID Segment;
    } cases[] = {{"a segment that cannot be attached", TGUID{{7, 7, 7, 7}}}, {"a segment of the planter's", planted->GetId()}};
    for (const auto& c : cases) {
        TFakeLink link;
        TIntrusivePtr<NUdpHttpTesting::TKeepingCollector> clientEvents = MakeIntrusive<NUdpHttpTesting::TKeepingCollector>();
        TIntrusivePtr<NUdpHttpTesting::TKeepingCollector> serverEvents = MakeIntrusive<NUdpHttpTesting::TKeepingCollector>();
        auto client = MakeIntrusive<TUdpHttp>(0, clientEvents, -1, [&] { return link.Now; });
        client->AttachHost(link.Sender);
        auto server = MakeIntrusive<TUdpHttp>(0, serverEvents, -1, [&] { return link.Now; });
        server->AttachHost(link.Receiver);
        const TGUID id{{9, 1, 2, 3}};
        const TString data = Pattern(5000, 9);
        client->SendRequest(link.ReceiverPeer(), "/echo", data, id);
        // The answer's id is the server's first data datagram's: the planted
        // one goes just before it.
        bool plantedOnce = false;
        link.DropToSender = [&](const std::string& d) {
            TData sent;
            if (!plantedOnce && IsData(d, &sent)) {
                plantedOnce = true;
                link.Forge(FillerDataBody(static_cast<ui32>(sent.Id), ShmDataJumbo, 0, 0, 8800, &c.Segment, 5000));
            }
            return false;
        };
        while (!clientEvents->Results.contains(id) && link.Now < 100 + EndBound) {
            link.Now += 0.01;
            client->Step();
            link.DeliverToReceiver();
            server->Step();
            link.DeliverToSender();
            for (THolder<TIncomingUdpRequest>& request : serverEvents->Incoming) {
                TVector<char> answer{'o', 'k', ':'};
                answer.insert(answer.end(), request->Data.begin(), request->Data.end());
                server->SendResponse(request->ReqId, &answer);
            }
            serverEvents->Incoming.clear();
        }
        ASSERT_TRUE(plantedOnce) << c.Name;
        ASSERT_TRUE(clientEvents->Results.contains(id)) << c.Name;
        const TUdpRequestResult& result = *clientEvents->Results[id];
        EXPECT_EQ(result.Ok, TUdpRequestResult::Answered) << c.Name << ": " << result.Error;
        EXPECT_TRUE(result.Data == "ok:" + data) << c.Name;
    }
}
