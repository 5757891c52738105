/*
 * Makes one IProtocol per request tag, each a singleton. They differ only in the scheme name and
 * in the function that builds the request bytes, both picked by a variable template specialised
 * per tag. An incoming location gets a TServer; an outgoing message becomes a THttpsRequest job.
 * Its address is resolved on the caller's thread before the job is queued. Once queued, the job
 * owns itself and answers through the returned handle. Options go to the shared SetHttpsOption, so
 * a value set through one scheme holds for all three.
 */
#include "library/cpp/kiv/https/protocols.h"

#include "library/cpp/kiv/http/request_data.h"
#include "library/cpp/kiv/https/options.h"
#include "library/cpp/kiv/https/request.h"
#include "library/cpp/kiv/https/server.h"
#include "util/generic/exception.h"
#include "util/generic/singleton.h"
#include "util/network/init.h"

namespace NKiv::NHttps {
    namespace {
        struct TSchemeTraits {
            TStringBuf Scheme;
            NHttp::TRequestBuilder Builder;
        };

        // The primary template is empty; only the three specialised tags are instantiated below.
        template <typename TTag>
        const TSchemeTraits Traits{};
        template <>
        const TSchemeTraits Traits<TRequestGet>{"https", &NHttp::BuildGetRequestData};
        template <>
        const TSchemeTraits Traits<TRequestPost>{"posts", &NHttp::BuildPostRequestData};
        template <>
        const TSchemeTraits Traits<TRequestFull>{"fulls", &NHttp::BuildFullRequestData};

        template <typename TTag>
        class THttpsProtocol final: public IProtocol {
        public:
            IRequesterRef CreateRequester(IOnRequest* callback, const TParsedLocation& location) override {
                return IRequesterRef(new TServer(callback, location));
            }

            THandleRef ScheduleRequest(const TMessage& message, IAnswerCallback* callback,
                                       const TServiceStatRef& stat) override {
                TIntrusivePtr<THttpsHandle> handle(new THttpsHandle(message, callback, stat));
                auto job = MakeHolder<THttpsRequest>(handle, message, Traits<TTag>.Builder);
                try {
                    // Resolving here lets a bad address or a failed lookup throw to the caller
                    // before any job is queued.
                    job->Resolve();
                    JobQueue()->ScheduleJob(job.get());
                } catch (...) {
                    // If resolving or queueing throws, the callback is detached so the handle
                    // never calls it after the exception has reached the caller. The holder then
                    // frees the job.
                    handle->DetachCallback();
                    throw;
                }
                // After scheduling, the job deletes itself when it runs (Run takes it into a
                // THolder), so the holder must let go of it.
                job.release();
                return handle;
            }

            TStringBuf Scheme() const noexcept override { return Traits<TTag>.Scheme; }

            bool SetOption(TStringBuf name, TStringBuf value) override { return SetHttpsOption(name, value); }
        };
    }  // namespace

    template <typename TTag>
    IProtocol* HttpsProtocol() {
        return Singleton<THttpsProtocol<TTag>>();
    }

    // Explicit instantiations let other units, such as the registration table, take these
    // addresses without seeing the template's body.
    template IProtocol* HttpsProtocol<TRequestGet>();
    template IProtocol* HttpsProtocol<TRequestPost>();
    template IProtocol* HttpsProtocol<TRequestFull>();
}  // namespace NKiv::NHttps
