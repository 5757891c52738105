/*
 * Supplies the process-wide "tcp" protocol object, a singleton created on first use. Its two entry
 * points only forward: server setup goes to CreateTcpRequester and outgoing requests go to
 * ScheduleTcpRequest.
 */
#include "library/cpp/kiv/tcp/tcp.h"

#include "library/cpp/kiv/tcp/client.h"
#include "library/cpp/kiv/tcp/server.h"
#include "util/generic/singleton.h"
#include "util/network/init.h"

namespace NKivTCP {
    namespace {
        class TTcpProtocol: public NKiv::IProtocol {
        public:
            // Network setup runs once, while the singleton is being built, so it is done before
            // any requester or request can open a socket.
            TTcpProtocol() { NetworkInitInstance(); }

            NKiv::IRequesterRef CreateRequester(NKiv::IOnRequest* callback,
                                                const NKiv::TParsedLocation& location) override {
                return CreateTcpRequester(callback, location);
            }

            NKiv::THandleRef ScheduleRequest(const NKiv::TMessage& message, NKiv::IAnswerCallback* callback,
                                             const NKiv::TServiceStatRef& stat) override {
                return ScheduleTcpRequest(message, callback, stat);
            }

            TStringBuf Scheme() const noexcept override { return "tcp"; }
        };
    }  // namespace
}  // namespace NKivTCP

namespace NKiv {
    // Every call returns the same object, and the tests compare the factory's lookup against this
    // pointer.
    IProtocol* TcpProtocol() {
        return Singleton<NKivTCP::TTcpProtocol>();
    }
}  // namespace NKiv
