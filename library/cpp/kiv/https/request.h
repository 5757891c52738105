#pragma once

// One HTTPS request as a job of the request library's job queue: a connection
// from the cache, TLS over it, the request written, the answer read, the
// handle answered and, after a clean exchange, the connection given back.
//
//   auto* job = new THttpsRequest(handle, message, &BuildGetRequestData);
//   job->Resolve();              // throws for a bad port or an unknown host
//   JobQueue()->ScheduleJob(job);   // the job deletes itself when it has run

#include "library/cpp/dns/cache.h"
#include "library/cpp/kiv/handle.h"
#include "library/cpp/kiv/http/request_data.h"
#include "library/cpp/kiv/job_queue.h"
#include "library/cpp/kiv/location.h"

namespace NKiv::NHttps {
    // A handle whose callback can be forgotten, for a request that fails
    // before it is queued.
    class THttpsHandle: public TSimpleHandle {
    public:
        using TSimpleHandle::TSimpleHandle;
        void DetachCallback() noexcept { Callback_.store(nullptr, std::memory_order_release); }
    };

    class THttpsRequest: public IJob {
    public:
        THttpsRequest(TIntrusivePtr<THttpsHandle> handle, const TMessage& message, NHttp::TRequestBuilder builder);

        // Parses the address and resolves its host through the DNS cache's
        // resolver thread. Throws TFromStringException for a bad port and
        // TNetworkResolutionError for a host that does not resolve.
        void Resolve();

        // Answers the handle exactly once and deletes the job.
        void Run(TCont* cont) override;

    private:
        // One exchange on a connection from the cache, or on a new one when
        // `fresh`. Answers the handle and returns true; or returns false when
        // the request is to go out again on a new connection: the one from
        // the cache failed before any byte of the answer came (the server was
        // closing it) and the request's method is idempotent.
        bool Attempt(TCont* cont, bool fresh);
        // The exchange; fills the answer parts and says whether the
        // connection may be kept. `raw` counts what is read of the answer.
        bool Exchange(class TSslClientIOStream& stream, class TCountingInput& raw, TString& body,
                      TString& firstLine, THttpHeaderList& headers, THolder<TResponseError>& error);

        TIntrusivePtr<THttpsHandle> Handle_;
        TMessage Msg_;
        TParsedLocation Loc_;
        const TDnsCacheEntry* Addr_ = nullptr;
        NHttp::TRequestBuilder Builder_;
        THolder<NHttp::TRequestData> Req_;
    };

    // The error of an HTTP status the client does not take as success, or
    // null: below 200, or above 299 (399 with "RedirectionNotError").
    THolder<TResponseError> StatusError(ui32 code, const TString& firstLine);
}  // namespace NKiv::NHttps
