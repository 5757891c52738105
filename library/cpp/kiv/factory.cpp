#include "library/cpp/kiv/factory.h"

#include "library/cpp/kiv/inproc.h"
#include "library/cpp/kiv/tcp.h"
#include "library/cpp/kiv/tcp2.h"
#include "library/cpp/kiv/udp.h"
#include "util/generic/exception.h"
#include "util/generic/singleton.h"

namespace NKiv {
    namespace {
        // The getters of the transports, in the order they are registered: add a
        // transport with one line here. The full order, as transports land:
        // "pakrel", "http", "post", "full", "udp", "inproc", "tcp", "tcp2",
        // "http2", "post2", "full2", "https", "posts", "fulls", "http+unix",
        // "post+unix", "full+unix".
        IProtocol* (*const ProtocolGetters[])() = {
            &NUdp::UdpProtocol,
            &InprocProtocol,
            &TcpProtocol,
            &NKivTcp2::Tcp2Protocol,
        };

        class TRegisteredFactory: public TProtocolFactory {
        public:
            TRegisteredFactory() {
                for (const auto getter : ProtocolGetters) {
                    Register(getter());
                }
            }
        };
    }  // namespace

    IProtocol* TProtocolFactory::Protocol(TStringBuf scheme) {
        const auto found = Protocols_.find(scheme);
        if (found == Protocols_.end()) {
            throw TThrowLocation("library/cpp/kiv/factory", 43) + kexception() << "unsupported scheme " << scheme;
        }
        return found->second;
    }

    void TProtocolFactory::Register(IProtocol* protocol) {
        // The key views the new protocol's own text, so it goes in afresh.
        const TStringBuf scheme = protocol->Scheme();
        Protocols_.erase(scheme);
        Protocols_.emplace(scheme, protocol);
    }

    TProtocolFactory* ProtocolFactory() {
        return Singleton<TRegisteredFactory>();
    }
}  // namespace NKiv
