#pragma once

// The interfaces every transport implements: the protocol object of a scheme,
// the server it creates and the incoming requests the server delivers.
//
//   class TEcho: public NKiv::IOnRequest {
//       void OnRequest(NKiv::IRequestRef request) override {
//           NKiv::IRequest::TData reply(request->Data().begin(), request->Data().end());
//           request->SendReply(reply);
//       }
//   };
//   NKiv::TParsedLocation where("inproc://localhost:5/echo");
//   auto server = NKiv::ProtocolFactory()->Protocol(where.Scheme)->CreateRequester(&echo, where);

#include "library/cpp/kiv/handle.h"
#include "library/cpp/kiv/location.h"
#include "library/cpp/kiv/message.h"
#include "library/cpp/kiv/stat.h"
#include "util/generic/ptr.h"
#include "util/generic/refcount.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/generic/vector.h"

namespace NKiv {
    // One incoming request on a server.
    class IRequest {
    public:
        using TData = TVector<char>;

        // The failures a server may answer with; HTTP servers send the status
        // codes after each kind.
        enum EErrorKind : i32 {
            BadRequest = 0,              // 400
            Forbidden = 1,               // 403
            NotFound = 2,                // 404
            TooManyRequests = 3,         // 429
            InternalError = 4,           // 500
            NotImplemented = 5,          // 501
            BadGateway = 6,              // 502
            ServiceUnavailable = 7,      // 503
            BandwidthLimitExceeded = 8,  // 509
        };

        // Stamps the arrival time: now, or a time the transport has just read.
        IRequest() noexcept : ArrivalTime_(NowMicroSeconds()) {}
        explicit IRequest(ui64 arrivalTime) noexcept : ArrivalTime_(arrivalTime) {}
        IRequest(const IRequest&) = delete;
        IRequest& operator=(const IRequest&) = delete;
        virtual ~IRequest() = default;

        virtual TStringBuf Scheme() const = 0;
        // The peer's address text; empty where there is none.
        virtual TString RemoteHost() const = 0;
        virtual TStringBuf Service() const = 0;
        // The request payload.
        virtual TStringBuf Data() const = 0;
        virtual TStringBuf RequestId() const = 0;
        // The client has given up on the request.
        virtual bool Canceled() const = 0;
        // Answers with `data`; the transport may take its contents.
        virtual void SendReply(TData& data) = 0;
        // Answers with a failure.
        virtual void SendError(i32 code, const TString& details) = 0;

        // NowMicroSeconds when the request object was made.
        virtual ui64 ArrivalTime() const noexcept { return ArrivalTime_; }

    private:
        const ui64 ArrivalTime_;
    };

    using IRequestRef = THolder<IRequest>;

    // The server callback. The request passed in is the callee's to keep
    // (moving it out) or to leave, in which case it is destroyed after the call.
    class IOnRequest {
    public:
        virtual void OnRequest(IRequestRef request) = 0;
        virtual ~IOnRequest() = default;
    };

    // A running server; destroying the last reference stops and unregisters it.
    class IRequester {
    public:
        virtual ~IRequester() = default;
    };

    using IRequesterRef = TSharedPtr<IRequester>;

    // A transport: one process-wide object per scheme, alive until exit.
    class IProtocol {
    public:
        virtual ~IProtocol() = default;

        // Starts a server listening at `location` that hands every request to `callback`.
        virtual IRequesterRef CreateRequester(IOnRequest* callback, const TParsedLocation& location) = 0;
        // Starts a request and returns its handle. Throws only what it finds
        // while starting; later failures arrive as the answer's error. With a
        // non-null `stat` the handle counts in those statistics.
        virtual THandleRef ScheduleRequest(const TMessage& message, IAnswerCallback* callback,
                                           const TServiceStatRef& stat) = 0;
        // The scheme name; the text lives until exit.
        virtual TStringBuf Scheme() const noexcept = 0;
        // Sets an option by name; false when the transport has no such option.
        virtual bool SetOption(TStringBuf name, TStringBuf value);
    };
}  // namespace NKiv

// The other name the server callback goes by.
using IRequestCallback = NKiv::IOnRequest;
