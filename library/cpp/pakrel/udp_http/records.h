#pragma once

// The interfaces of a UDP-HTTP requester and the records it hands over: a
// request is a url and data sent under a TGUID the caller picks; the peer's
// owner answers under the same TGUID; the requesting side gets exactly one
// result per request.
//
//   class TCollector: public NKivPakrel::IEventsCollector { ... };
//   auto requester = NKivPakrel::CreateUdpHttp(0, new TCollector, -1);
//   requester->SendRequest(peer, "/svc", data, id);

#include "library/cpp/pakrel/v6/udp_address.h"
#include "util/generic/ptr.h"
#include "util/generic/refcount.h"
#include "util/generic/string.h"
#include "util/generic/vector.h"
#include "util/string/guid.h"

namespace NKivPakrel {
    // How a request ended on the requesting side.
    struct TUdpRequestResult {
        enum : int {
            Failed = 0,
            Answered = 1,
            Cancelled = 2,
        };

        TGUID ReqId;
        NPakrel::TUdpAddress PeerAddress;
        int Ok = Failed;
        TString Data;   // the response when Ok is Answered
        TString Error;  // the reason when Ok is Failed or Cancelled
    };

    // A request that arrived at the serving side.
    struct TIncomingUdpRequest {
        TGUID ReqId;
        NPakrel::TUdpAddress PeerAddress;
        TString Url;
        TVector<char> Data;
    };

    // What a requester reports, one call at a time, from its worker thread (or
    // from the thread that calls StopNoWait). A collector must not call
    // StopNoWait from inside these.
    class IEventsCollector: public TThrRefBase {
    public:
        // Takes the record.
        virtual void OnIncomingRequest(TIncomingUdpRequest* request) = 0;
        // Takes the record; at most one per sent request.
        virtual void AddResponse(TUdpRequestResult* result) = 0;
        // Requesting side: the request was cancelled while its data was on the
        // way. Serving side (with cancel reporting): the client cancelled.
        virtual void OnRequestCanceled(const TGUID& reqId) = 0;
        // The request's data reached the peer (with ack reporting).
        virtual void AddRequestAck(const TGUID& reqId) = 0;
    };

    class IRequester: public TThrRefBase {
    public:
        // Report the client's cancels of served requests; call once, before any request.
        virtual void SetCancelReporting() = 0;
        // Report the delivery of request data; call once, before any request.
        virtual void SetAckReporting() = 0;
        // Sends `data` to the service `url` of `peer` under `reqId`. The payload
        // is built on the calling thread. Throws TPayloadTooLarge for data of
        // MaxPayloadData bytes or more.
        virtual void SendRequest(const NPakrel::TUdpAddress& peer, const TString& url, const TString& data,
                                 const TGUID& reqId) = 0;
        // The result comes later as Cancelled (or Answered when the answer won).
        virtual void CancelRequest(const TGUID& reqId) = 0;
        // Answers the incoming request `reqId`, taking the vector's contents
        // (null or empty: no data). Throws TPayloadTooLarge for more than
        // MaxPayloadData bytes.
        virtual void SendResponse(const TGUID& reqId, TVector<char>* data) = 0;
        // Ends the worker without waiting, answering every request in flight
        // or queued as cancelled on the calling thread; a request sent after
        // it is answered so at once.
        virtual void StopNoWait() = 0;
        // The bound port (the system's choice when 0 was asked).
        virtual int GetPort() const = 0;
    };
}  // namespace NKivPakrel
