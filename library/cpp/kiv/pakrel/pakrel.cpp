/*
 * Registers "pakrel" as an NKiv protocol. PakrelProtocol makes one TProtocol on first call; it
 * forwards servers to CreateServer and client requests to the bus's ScheduleRequest.
 */
#include "library/cpp/kiv/pakrel/pakrel.h"

#include "library/cpp/kiv/pakrel/client.h"
#include "library/cpp/kiv/pakrel/server.h"
#include "util/generic/singleton.h"

namespace NPakRel {
    namespace {
        class TProtocol: public NKiv::IProtocol {
        public:
            NKiv::IRequesterRef CreateRequester(NKiv::IOnRequest* callback,
                                                const NKiv::TParsedLocation& location) override {
                return CreateServer(callback, location);
            }
            NKiv::THandleRef ScheduleRequest(const NKiv::TMessage& message, NKiv::IAnswerCallback* callback,
                                             const NKiv::TServiceStatRef& stat) override {
                return NPakRel::ScheduleRequest(message, callback, stat);
            }
            TStringBuf Scheme() const noexcept override { return "pakrel"; }
            // Takes no options: every name, even an empty one, gives false.
            bool SetOption(TStringBuf, TStringBuf) override { return false; }
        };
    }  // namespace

    NKiv::IProtocol* PakrelProtocol() {
        return Singleton<TProtocol>();
    }
}  // namespace NPakRel
