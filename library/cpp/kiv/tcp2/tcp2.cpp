/*
 * Adapts the transport to the generic protocol interface. One TProtocol, made lazily by Singleton,
 * creates servers through CreateServer, schedules client requests through ScheduleClientRequest
 * and forwards named options to SetTcp2Option.
 */
#include "library/cpp/kiv/tcp2/tcp2.h"

#include "library/cpp/kiv/tcp2/client.h"
#include "library/cpp/kiv/tcp2/options.h"
#include "library/cpp/kiv/tcp2/server.h"
#include "util/generic/singleton.h"
#include "util/network/init.h"

namespace NKivTcp2 {
    namespace {
        class TProtocol final: public NKiv::IProtocol {
        public:
            // Network initialization runs when the protocol is first made, before it opens any
            // socket.
            TProtocol() { NetworkInitInstance(); }

            NKiv::IRequesterRef CreateRequester(NKiv::IOnRequest* callback,
                                                const NKiv::TParsedLocation& location) override {
                return CreateServer(callback, location);
            }

            NKiv::THandleRef ScheduleRequest(const NKiv::TMessage& message, NKiv::IAnswerCallback* callback,
                                             const NKiv::TServiceStatRef& stat) override {
                return ScheduleClientRequest(message, callback, stat);
            }

            TStringBuf Scheme() const noexcept override { return "tcp2"; }

            bool SetOption(TStringBuf name, TStringBuf value) override { return SetTcp2Option(name, value); }
        };
    }  // namespace

    NKiv::IProtocol* Tcp2Protocol() {
        // Every caller, the registration included, gets the same object.
        return Singleton<TProtocol>();
    }
}  // namespace NKivTcp2
