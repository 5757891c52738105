#pragma once

// A client and a server requester over real hosts joined by a fake link, on
// the link's clock, driven pass by pass on one thread; their collectors keep
// what they are told for the test to read.
//
//   TRequestersOnLink r;
//   r.Client->SendRequest(r.Link.ReceiverPeer(), "/svc", data, id);
//   r.Step();  // the server's r.ServerEvents->Incoming holds it

#include <map>

#include "library/cpp/pakrel/udp_http/udp_http.h"
#include "library/cpp/pakrel/v6/testing/fake_link.h"

namespace NUdpHttpTesting {
    class TKeepingCollector: public NKivPakrel::IEventsCollector {
    public:
        std::map<TGUID, THolder<NKivPakrel::TUdpRequestResult>> Results;
        TVector<THolder<NKivPakrel::TIncomingUdpRequest>> Incoming;

        void OnIncomingRequest(NKivPakrel::TIncomingUdpRequest* request) override { Incoming.emplace_back(request); }
        void AddResponse(NKivPakrel::TUdpRequestResult* result) override { Results[result->ReqId].reset(result); }
        void OnRequestCanceled(const TGUID&) override {}
        void AddRequestAck(const TGUID&) override {}
    };

    struct TRequestersOnLink {
        NPakrelTesting::TFakeLink Link{true};  // the network form: no shared-memory segments
        TIntrusivePtr<TKeepingCollector> ClientEvents = MakeIntrusive<TKeepingCollector>();
        TIntrusivePtr<TKeepingCollector> ServerEvents = MakeIntrusive<TKeepingCollector>();
        TIntrusivePtr<NKivPakrel::TUdpHttp> Client;
        TIntrusivePtr<NKivPakrel::TUdpHttp> Server;

        TRequestersOnLink() {
            Client = MakeIntrusive<NKivPakrel::TUdpHttp>(0, ClientEvents, -1, [this] { return Link.Now; });
            Client->AttachHost(Link.Sender);
            Server = MakeIntrusive<NKivPakrel::TUdpHttp>(0, ServerEvents, -1, [this] { return Link.Now; });
            Server->AttachHost(Link.Receiver);
        }

        // `dt` of the clock, then a pass of the client, what it sent to the
        // server, a pass of the server, and what it sent to the client.
        void Step(double dt = 0.01) {
            Link.Now += dt;
            Client->Step();
            Link.DeliverToReceiver();
            Server->Step();
            Link.DeliverToSender();
        }
    };
}  // namespace NUdpHttpTesting
