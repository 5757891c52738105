// The request state machine, driven pass by pass over a recording host with a
// clock of the test's own: every transition of the requesting and the serving
// side, the timers, and the hostile payloads a peer can send.

#include <gtest/gtest.h>

#include "library/cpp/pakrel/udp_http/testing/fake_host.h"
#include "library/cpp/pakrel/udp_http/testing/payloads.h"
#include "library/cpp/pakrel/v6/local_address.h"

using namespace NKivPakrel;
using namespace NUdpHttpTesting;
using NPakrelTesting::Bytes;

namespace {
    const TGUID A{{1, 2, 3, 4}};
    const TGUID B{{5, 6, 7, 8}};

    class PakrelMachine: public ::testing::Test {
    public:
        void SetUp() override {
            ASSERT_TRUE(NPakrel::FillLocalAddressTable());
            Collector = MakeIntrusive<TRecordingCollector>();
            Host = MakeIntrusive<TFakeHost>();
            Requester = MakeIntrusive<TUdpHttp>(0, Collector, -1, [this] { return Now; });
            Requester->AttachHost(Host);
            Requester->SetAckReporting();
            Requester->SetCancelReporting();
        }

        // A request to the peer, taken by one pass; returns its transfer id.
        int Sent(const TGUID& id, const TString& data = "d") {
            Requester->SendRequest(Peer, "/u", data, id);
            Requester->Step();
            return Host->Sent.back().TransferId;
        }
        // A sent request whose data was delivered.
        void Waiting(const TGUID& id) {
            Host->Finish(Sent(id), true);
            Requester->Step();
            Collector->Take();
        }
        // Advances the clock in passes of `step` seconds until `seconds` passed.
        void Pass(double seconds, double step = 1.0) {
            for (double done = 0; done + 1e-9 < seconds; done += step) {
                Now += std::min(step, seconds - done);
                Requester->Step();
            }
        }
        void Receive(const TPayload& p, const TGUID& messageId = {}) {
            Host->Receive(Peer, Bytes(*p.Packet), messageId);
            Requester->Step();
        }
        TString Result(const TGUID& id, int ok, const TString& text) {
            return "result " + GuidToString(id) + " " + TString(std::to_string(ok).c_str()) + " " + text;
        }
        ui8 LastType() { return static_cast<ui8>(Host->Sent.back().Bytes[0]); }

        double Now = 1000;
        NPakrel::TUdpAddress Peer = Remote(4000);
        TIntrusivePtr<TRecordingCollector> Collector;
        TIntrusivePtr<TFakeHost> Host;
        TIntrusivePtr<TUdpHttp> Requester;
    };
}  // namespace

TEST_F(PakrelMachine, RequestIsSentUnderItsGuidAndAckedOnDelivery) {
    const int transfer = Sent(A);
    ASSERT_EQ(Host->Sent.size(), 1u);
    EXPECT_EQ(Host->Sent[0].MessageId, A);
    EXPECT_EQ(Host->Sent[0].Priority, 1);
    EXPECT_EQ(Host->Sent[0].To, Peer);
    EXPECT_EQ(Requester->PendingState(A), TUdpHttp::S_SENDING);
    Host->Finish(transfer, true);
    Requester->Step();
    EXPECT_EQ(Requester->PendingState(A), TUdpHttp::S_WAITING);
    EXPECT_EQ(Collector->Take(), TVector<TString>{"ack " + GuidToString(A)});
    EXPECT_EQ(Requester->TransferCount(), 0u);
}

TEST_F(PakrelMachine, RequestingSideEndings) {
    struct TCase {
        const char* Name;
        std::function<void(PakrelMachine&)> Drive;
        TVector<TString> Events;  // after the request was taken
        ui8 LastSentType;         // 255: nothing after the request
    };
    const TString a = GuidToString(A);
    const TCase cases[] = {
        {"transfer failed",
         [](PakrelMachine& t) { t.Host->Finish(t.Host->Sent.back().TransferId, false); t.Requester->Step(); },
         {Result(A, 0, "request failed: state S_SENDING")}, 255},
        {"cancel while sending, transfer succeeds",
         [](PakrelMachine& t) {
             t.Requester->CancelRequest(A);
             t.Requester->Step();
             EXPECT_EQ(t.Requester->PendingState(A), TUdpHttp::S_CANCEL_AFTER_SENDING);
             t.Host->Finish(t.Host->Sent.back().TransferId, true);
             t.Requester->Step();
         },
         {"canceled " + a, Result(A, 2, "request failed: state S_CANCEL_AFTER_SENDING")}, PKT_CANCEL},
        {"cancel while sending, transfer fails",
         [](PakrelMachine& t) {
             t.Requester->CancelRequest(A);
             t.Host->Finish(t.Host->Sent.back().TransferId, false);
             t.Requester->Step();
         },
         {"canceled " + a, Result(A, 2, "request failed: state S_CANCEL_AFTER_SENDING")}, PKT_CANCEL},
        {"cancel while waiting",
         [](PakrelMachine& t) {
             t.Host->Finish(t.Host->Sent.back().TransferId, true);
             t.Requester->Step();
             t.Requester->CancelRequest(A);
             t.Requester->Step();
         },
         {"ack " + a, Result(A, 2, "request canceled: notify requested side")}, PKT_CANCEL},
        {"response before its own send result",
         [](PakrelMachine& t) {
             TVector<char> data{'o', 'k'};
             t.Receive(BuildResponse(t.Peer, A, std::move(data), DataSum("ok", 2)));
             t.Host->Finish(t.Host->Sent.back().TransferId, true);
             t.Requester->Step();
         },
         {Result(A, 1, "ok")}, 255},
        {"ping answered unknown",
         [](PakrelMachine& t) { t.Receive(BuildPingResponse(A, false)); },
         {Result(A, 0, "failed udp ping")}, 255},
        // The server's notice that the answer did not get through, while the
        // request waits for it: it fails then, not at its next ping.
        {"told unknown while waiting",
         [](PakrelMachine& t) {
             t.Host->Finish(t.Host->Sent.back().TransferId, true);
             t.Requester->Step();
             t.Receive(BuildPingResponse(A, false));
         },
         {"ack " + a, Result(A, 0, "failed udp ping")}, 255},
        {"told unknown while its ping waits for an answer",
         [](PakrelMachine& t) {
             t.Host->Finish(t.Host->Sent.back().TransferId, true);
             t.Pass(15.5);
             t.Host->Finish(t.Host->Sent.back().TransferId, true);
             t.Requester->Step();
             EXPECT_EQ(t.Requester->PendingState(A), TUdpHttp::S_WAITING_PING_SENT);
             t.Receive(BuildPingResponse(A, false));
         },
         {"ack " + a, Result(A, 0, "failed udp ping")}, PKT_PING},
        {"stop without waiting",
         [](PakrelMachine& t) { t.Requester->StopNoWait(); },
         {Result(A, 2, "request canceled: inside TUdpHttp::StopNoWait()")}, 255},
    };
    for (const TCase& c : cases) {
        SetUp();
        Sent(A);
        c.Drive(*this);
        EXPECT_EQ(Collector->Take(), c.Events) << c.Name;
        EXPECT_EQ(Requester->PendingCount(), 0u) << c.Name;
        EXPECT_EQ(Host->Sent.size() > 1 ? LastType() : 255, c.LastSentType) << c.Name;
        Requester->Step();
        EXPECT_TRUE(Collector->Take().empty()) << c.Name;
    }
}

TEST_F(PakrelMachine, OnlyThePeerARequestWentToSpeaksForIt) {
    // Request ids travel in clear: whoever saw one can name it, from an
    // address of its own. An answer, a notice that the peer no longer knows
    // the request, or a cancel of a served request counts only from the
    // peer the request went to, or came from.
    const NPakrel::TUdpAddress other = Remote(4001);
    struct TCase {
        const char* Name;
        std::function<void(PakrelMachine&)> Start;
        std::function<TPayload()> Payload;
        TVector<TString> Events;  // when the peer sends it
    };
    const TString a = GuidToString(A);
    const TCase cases[] = {
        {"an answer", [](PakrelMachine& t) { t.Waiting(A); },
         [] { return BuildResponse(Remote(4000), A, TVector<char>{'o', 'k'}, DataSum("ok", 2)); },
         {Result(A, 1, "ok")}},
        {"an answer while the request is sent", [](PakrelMachine& t) { t.Sent(A); },
         [] { return BuildResponse(Remote(4000), A, TVector<char>{'o', 'k'}, DataSum("ok", 2)); },
         {Result(A, 1, "ok")}},
        {"a notice that the request is unknown", [](PakrelMachine& t) { t.Waiting(A); },
         [] { return BuildPingResponse(A, false); }, {Result(A, 0, "failed udp ping")}},
        {"a cancel of a served request", [](PakrelMachine& t) {
             t.Receive(BuildRequest(t.Peer, "/", ""), A);
             t.Collector->Take();
         },
         [] { return BuildCancel(A); }, {"canceled " + a}},
    };
    for (const TCase& c : cases) {
        SetUp();
        c.Start(*this);
        Host->Receive(other, Bytes(*c.Payload().Packet));
        Requester->Step();
        EXPECT_TRUE(Collector->Take().empty()) << c.Name;
        EXPECT_EQ(Requester->PendingCount() + Requester->ServedCount(), 1u) << c.Name;
        Receive(c.Payload());
        EXPECT_EQ(Collector->Take(), c.Events) << c.Name;
    }
}

TEST_F(PakrelMachine, CancelBeforeTransmitSendsNothing) {
    Requester->SendRequest(Peer, "/u", "d", A);
    Requester->CancelRequest(A);
    Requester->Step();
    EXPECT_TRUE(Host->Sent.empty());
    EXPECT_EQ(Collector->Take(), TVector<TString>{Result(A, 2, "Canceled (before transmit)")});

    // A cancel of a GUID unknown at its pass does not reach a later request.
    Requester->CancelRequest(B);
    Requester->Step();
    Sent(B);
    EXPECT_EQ(Requester->PendingState(B), TUdpHttp::S_SENDING);
    EXPECT_TRUE(Collector->Take().empty());
}

TEST_F(PakrelMachine, SilenceBringsAPingAndAnsweredPingsKeepTheRequest) {
    Waiting(A);
    Pass(15.0);
    EXPECT_EQ(Requester->PendingState(A), TUdpHttp::S_WAITING) << "15 s is not yet more than 15";
    Pass(0.5, 0.1);
    ASSERT_EQ(Requester->PendingState(A), TUdpHttp::S_WAITING_PING_SENDING);
    EXPECT_EQ(LastType(), PKT_PING);
    EXPECT_EQ(Host->Sent.back().Priority, 2);
    const int ping = Host->Sent.back().TransferId;

    // Answered while the ping's transfer is still open: its late result is ignored.
    Receive(BuildPingResponse(A, true));
    EXPECT_EQ(Requester->PendingState(A), TUdpHttp::S_WAITING);
    Host->Finish(ping, false);
    Requester->Step();
    EXPECT_EQ(Requester->PendingState(A), TUdpHttp::S_WAITING);

    // A delivered ping, then an answer: back to waiting.
    Pass(15.5);
    Host->Finish(Host->Sent.back().TransferId, true);
    Requester->Step();
    EXPECT_EQ(Requester->PendingState(A), TUdpHttp::S_WAITING_PING_SENT);
    Receive(BuildPingResponse(A, true));
    EXPECT_EQ(Requester->PendingState(A), TUdpHttp::S_WAITING);
    EXPECT_TRUE(Collector->Take().empty());

    // A delivered ping without an answer: fails 15 s later.
    Pass(15.5);
    Host->Finish(Host->Sent.back().TransferId, true);
    Requester->Step();
    Pass(15.0);
    EXPECT_EQ(Requester->PendingState(A), TUdpHttp::S_WAITING_PING_SENT);
    Pass(0.5, 0.1);
    EXPECT_EQ(Collector->Take(), TVector<TString>{Result(A, 0, "request failed: http timeout in state S_WAITING_PING_SENT")});
}

TEST_F(PakrelMachine, FailedPingTransferFailsTheRequest) {
    Waiting(A);
    Pass(15.5);
    ASSERT_EQ(Requester->PendingState(A), TUdpHttp::S_WAITING_PING_SENDING);
    Host->Finish(Host->Sent.back().TransferId, false);
    Requester->Step();
    EXPECT_EQ(Collector->Take(), TVector<TString>{Result(A, 0, "request failed: state S_WAITING_PING_SENDING")});
}

// A host whose Send throws (no random bytes from the kernel for a transfer
// id) fails what was to go, never the worker: a request or a ping fails its
// request with the reason, a response ends its served request as a failed
// transfer would, and a cancel or a ping's answer is dropped. What the
// requester holds stays consistent, and the next request goes once the host
// sends again.
TEST_F(PakrelMachine, WhatTheHostCannotSendFailsAloneAndTheRequesterGoesOn) {
    const TString noId = "request failed: (Error 1: Operation not permitted) no random bytes from the kernel";
    struct TCase {
        const char* Name;
        std::function<void(PakrelMachine&)> Before;  // while the host sends
        std::function<void(PakrelMachine&)> Drive;   // while it cannot
        TVector<TString> Events;
        size_t Served;
    };
    auto served = [](PakrelMachine& t) {
        t.Receive(BuildRequest(t.Peer, "/", "q"), A);
        t.Collector->Take();
    };
    const TCase cases[] = {
        {"a request", [](PakrelMachine&) {},
         [](PakrelMachine& t) {
             t.Requester->SendRequest(t.Peer, "/u", "d", A);
             t.Requester->Step();
         },
         {Result(A, 0, noId)}, 0},
        {"a ping", [](PakrelMachine& t) { t.Waiting(A); }, [](PakrelMachine& t) { t.Pass(15.5); },
         {Result(A, 0, noId)}, 0},
        {"a cancel after the transfer", [](PakrelMachine& t) { t.Waiting(A); },
         [](PakrelMachine& t) {
             t.Requester->CancelRequest(A);
             t.Requester->Step();
         },
         {Result(A, 2, "request canceled: notify requested side")}, 0},
        {"a cancel once a cancelled transfer ended",
         [](PakrelMachine& t) {
             t.Sent(A);
             t.Requester->CancelRequest(A);
             t.Requester->Step();
             t.Collector->Take();
         },
         [](PakrelMachine& t) {
             t.Host->Finish(t.Host->Sent.back().TransferId, true);
             t.Requester->Step();
         },
         {Result(A, 2, "request failed: state S_CANCEL_AFTER_SENDING")}, 0},
        {"a response", served,
         [](PakrelMachine& t) {
             t.Requester->SendResponse(A, nullptr);
             t.Requester->Step();
         },
         {}, 0},
        {"a ping's answer", served, [](PakrelMachine& t) { t.Receive(BuildPing(A)); }, {}, 1},
    };
    for (const TCase& c : cases) {
        SetUp();
        c.Before(*this);
        const size_t sent = Host->Sent.size();
        Host->SendError = EPERM;
        c.Drive(*this);
        EXPECT_EQ(Collector->Take(), c.Events) << c.Name;
        EXPECT_EQ(Host->Sent.size(), sent) << c.Name;
        EXPECT_EQ(Requester->PendingCount(), 0u) << c.Name;
        EXPECT_EQ(Requester->ServedCount(), c.Served) << c.Name;
        EXPECT_EQ(Requester->TransferCount(), 0u) << c.Name;
        Host->SendError = 0;
        Sent(B);
        EXPECT_EQ(Requester->PendingState(B), TUdpHttp::S_SENDING) << c.Name;
        EXPECT_EQ(Host->Sent.size(), sent + 1) << c.Name;
    }
}

TEST_F(PakrelMachine, TimeCreditIsCarriedOverAndCapped) {
    Waiting(A);
    // Passes of 0.04 s each are too short alone, but add up.
    Pass(15.2, 0.04);
    EXPECT_EQ(Requester->PendingState(A), TUdpHttp::S_WAITING_PING_SENDING);

    Waiting(B);
    // One long stall credits at most 5 s.
    Now += 100;
    Requester->Step();
    EXPECT_EQ(Requester->PendingState(B), TUdpHttp::S_WAITING);
    // A clock going back credits nothing.
    Now -= 50;
    Requester->Step();
    Pass(10.0);
    EXPECT_EQ(Requester->PendingState(B), TUdpHttp::S_WAITING);
}

TEST_F(PakrelMachine, ServingSide) {
    const TString a = GuidToString(A);
    Receive(BuildRequest(Peer, "/svc", "body"), A);
    EXPECT_EQ(Collector->Take(), TVector<TString>{"incoming " + a + " /svc body"});
    EXPECT_EQ(Collector->Incoming.back()->PeerAddress, Peer);

    ::testing::internal::CaptureStderr();
    Receive(BuildRequest(Peer, "/svc", "again"), A);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("Jackpot, same request ") + a.c_str() + " received twice from 192.0.2.1:4000 and earlier from 192.0.2.1:4000\n");
    EXPECT_TRUE(Collector->Take().empty());

    Receive(BuildPing(A));
    EXPECT_EQ(Hex(Host->Sent.back().Bytes), Hex(Bytes(*BuildPingResponse(A, true).Packet)));
    EXPECT_EQ(Host->Sent.back().Priority, 2);
    Receive(BuildPing(B));
    EXPECT_EQ(Hex(Host->Sent.back().Bytes), Hex(Bytes(*BuildPingResponse(B, false).Packet)));

    TVector<char> data{'r'};
    Requester->SendResponse(A, &data);
    EXPECT_TRUE(data.empty());
    Requester->Step();
    EXPECT_EQ(LastType(), PKT_RESPONSE);
    EXPECT_EQ(Host->Sent.back().Priority, 1);
    EXPECT_EQ(Requester->ServedCount(), 1u);
    // A response that did not get through: the requester is told at once
    // that the request is no longer held, as a ping would be.
    Host->Finish(Host->Sent.back().TransferId, false);
    Requester->Step();
    EXPECT_EQ(Requester->ServedCount(), 0u);
    EXPECT_TRUE(Requester->IsIdle());
    EXPECT_EQ(Hex(Host->Sent.back().Bytes), Hex(Bytes(*BuildPingResponse(A, false).Packet)));
    EXPECT_EQ(Host->Sent.back().To, Peer);
    EXPECT_EQ(Host->Sent.back().Priority, 2);

    // Responses for unknown requests send nothing.
    const size_t sent = Host->Sent.size();
    Requester->SendResponse(B, nullptr);
    Requester->Step();
    EXPECT_EQ(Host->Sent.size(), sent);
}

TEST_F(PakrelMachine, CancelledServedRequestIsNotAnswered) {
    const TString a = GuidToString(A);
    Receive(BuildRequest(Peer, "/", ""), A);
    Receive(BuildCancel(A));
    Receive(BuildCancel(A));
    EXPECT_EQ(Collector->Take(), (TVector<TString>{"incoming " + a + " / ", "canceled " + a}));
    const size_t sent = Host->Sent.size();
    Requester->SendResponse(A, nullptr);
    Requester->Step();
    EXPECT_EQ(Host->Sent.size(), sent);
    EXPECT_EQ(Requester->ServedCount(), 0u);
}

TEST_F(PakrelMachine, CancelDuringResponseTransferDropsNothingTwice) {
    Receive(BuildRequest(Peer, "/", ""), A);
    Requester->SendResponse(A, nullptr);
    Requester->Step();
    const int transfer = Host->Sent.back().TransferId;
    Receive(BuildCancel(A));
    Host->Finish(transfer, true);
    const size_t sent = Host->Sent.size();
    Requester->Step();
    EXPECT_EQ(Requester->ServedCount(), 0u);
    EXPECT_EQ(Host->Sent.size(), sent) << "a response that got through is followed by nothing";
}

TEST_F(PakrelMachine, HostilePayloadsChangeNothing) {
    Waiting(A);
    const TString head = TString("\3", 1);
    const TString hostile[] = {
        TString("\x07", 1) + TString(16, 'x'),             // unknown type
        TString("\xff", 1),                                // unknown type, nothing else
        Bytes(*BuildCancel(B).Packet),                     // cancel for a GUID never served
        Bytes(*BuildPingResponse(B, false).Packet),        // ping response for an unknown GUID
        Bytes(*BuildPing(B).Packet),                       // ping for an unknown GUID: answered "unknown"
        TString("\2", 1),                                  // ping response cut short
    };
    for (const TString& bytes : hostile) {
        Host->Receive(Peer, bytes, B);
    }
    for (int i = 0; i < 10000; ++i) {
        Host->Receive(Peer, Bytes(*BuildCancel(TGUID{{static_cast<ui32>(i), 9, 9, 9}}).Packet));
    }
    Requester->Step();
    EXPECT_TRUE(Collector->Take().empty());
    EXPECT_EQ(Requester->PendingState(A), TUdpHttp::S_WAITING);
    EXPECT_EQ(Requester->ServedCount(), 0u);
}

TEST_F(PakrelMachine, MalformedRequestsAreDeliveredEmpty) {
    struct TCase {
        TString Bytes;
        TGUID Id;
    };
    const TCase cases[] = {
        {TString(), TGUID{{11, 0, 0, 0}}},
        {TString("\0\xff\xff\xff\x7f", 5), TGUID{{12, 0, 0, 0}}},
        {TString("\4\1\0\0\0/", 6), TGUID{{13, 0, 0, 0}}},
        {TString("\0\1\0\0\0/\xfe\xff\xff\xff", 10), TGUID{{14, 0, 0, 0}}},
    };
    for (const TCase& c : cases) {
        Host->Receive(Peer, c.Bytes, c.Id);
    }
    Requester->Step();
    ASSERT_EQ(Collector->Incoming.size(), 4u);
    for (const auto& incoming : Collector->Incoming) {
        EXPECT_EQ(incoming->Url, "");
        EXPECT_TRUE(incoming->Data.empty());
    }
}

TEST_F(PakrelMachine, MalformedResponseFails) {
    Waiting(A);
    Host->Receive(Peer, TString("\3", 1) + Bytes(*BuildCancel(A).Packet).substr(1) + TString("\x64\0\0\0xy", 6));
    Requester->Step();
    EXPECT_EQ(Collector->Take(), TVector<TString>{Result(A, 0, "malformed response")});
}
