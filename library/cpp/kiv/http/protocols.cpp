/*
 * Implements the nine plain-HTTP protocols as one class template keyed by an empty tag type. Each
 * tag's Traits entry supplies the scheme text, the builder that turns a message into request
 * bytes, and the connection settings. ScheduleRequest passes the builder and settings to
 * THttpRequest::Run together with a new handle. Http2Protocol returns one lazily created singleton
 * per tag, and every instance forwards SetOption to the shared option table.
 */
#include "library/cpp/kiv/http/protocols.h"

#include "library/cpp/kiv/http/client_request.h"
#include "library/cpp/kiv/http/options.h"
#include "library/cpp/kiv/http/server.h"
#include "util/generic/exception.h"
#include "util/generic/singleton.h"
#include "util/network/init.h"

namespace NKiv::NHttp {
    namespace {
        // Everything one scheme differs in; the rest of the protocol is shared by all nine.
        struct TSchemeTraits {
            TStringBuf Scheme;
            TRequestBuilder Builder;
            TRequestSettings Settings;
        };

        // The fields are NoDelay then ResolverType. TCP schemes turn TCP_NODELAY on and resolve
        // the host through the DNS cache (0); unix schemes leave it off and take the host as a
        // socket path (1).
        constexpr TRequestSettings Tcp{true, 0};
        constexpr TRequestSettings UnixSocket{false, 1};

        // The primary template has an empty scheme and a null builder. Only the nine
        // specialisations below are used, reached through the nine instantiations at the end of
        // the file.
        template <typename TTag>
        const TSchemeTraits Traits{};
        template <>
        const TSchemeTraits Traits<TRequestGet1>{"http", &BuildGetRequestData, Tcp};
        template <>
        const TSchemeTraits Traits<TRequestPost1>{"post", &BuildPostRequestData, Tcp};
        template <>
        const TSchemeTraits Traits<TRequestFull1>{"full", &BuildFullRequestData, Tcp};
        template <>
        const TSchemeTraits Traits<TRequestGet2>{"http2", &BuildGetRequestData, Tcp};
        template <>
        const TSchemeTraits Traits<TRequestPost2>{"post2", &BuildPostRequestData, Tcp};
        template <>
        const TSchemeTraits Traits<TRequestFull2>{"full2", &BuildFullRequestData, Tcp};
        template <>
        const TSchemeTraits Traits<TRequestUnixSocketGet>{"http+unix", &BuildGetRequestData, UnixSocket};
        template <>
        const TSchemeTraits Traits<TRequestUnixSocketPost>{"post+unix", &BuildPostRequestData, UnixSocket};
        template <>
        const TSchemeTraits Traits<TRequestUnixSocketFull>{"full+unix", &BuildFullRequestData, UnixSocket};

        template <typename TTag>
        class THttp2Protocol final: public IProtocol {
        public:
            // Each singleton's construction calls NetworkInitInstance first, so it has run before
            // any method of that protocol is used.
            THttp2Protocol() { NetworkInitInstance(); }

            // Every scheme of the family, "+unix" ones too, serves TCP.
            IRequesterRef CreateRequester(IOnRequest* callback, const TParsedLocation& location) override {
                return CreateHttpServer(callback, location);
            }

            THandleRef ScheduleRequest(const TMessage& message, IAnswerCallback* callback,
                                       const TServiceStatRef& stat) override {
                // Run receives the handle it answers through, and the same handle goes back to the
                // caller.
                TIntrusivePtr<THttpRequest::THandle> handle(new THttpRequest::THandle(message, callback, stat));
                THttpRequest::Run(handle, message, Traits<TTag>.Builder, Traits<TTag>.Settings);
                return handle;
            }

            TStringBuf Scheme() const noexcept override { return Traits<TTag>.Scheme; }

            // All nine protocols share one option table, so an option set through any scheme
            // applies to all of them.
            bool SetOption(TStringBuf name, TStringBuf value) override { return SetHttp2Option(name, value); }
        };
    }  // namespace

    template <typename TTag>
    IProtocol* Http2Protocol() {
        // One instance per tag, created on the first call and kept until exit.
        return Singleton<THttp2Protocol<TTag>>();
    }

    // The template is defined only in this file, so only these nine tags can be linked against.
    template IProtocol* Http2Protocol<TRequestGet1>();
    template IProtocol* Http2Protocol<TRequestPost1>();
    template IProtocol* Http2Protocol<TRequestFull1>();
    template IProtocol* Http2Protocol<TRequestGet2>();
    template IProtocol* Http2Protocol<TRequestPost2>();
    template IProtocol* Http2Protocol<TRequestFull2>();
    template IProtocol* Http2Protocol<TRequestUnixSocketGet>();
    template IProtocol* Http2Protocol<TRequestUnixSocketPost>();
    template IProtocol* Http2Protocol<TRequestUnixSocketFull>();
}  // namespace NKiv::NHttp
