#include "library/cpp/kiv/factory.h"

#include <array>

#include "util/generic/exception.h"
#include "util/generic/singleton.h"

namespace NKiv {
    namespace {
        // One slot per place in the order, filled by the transports'
        // initializers before main and read when the factory is first built.
        // Constant-initialized: ready before any initializer runs.
        constinit std::array<IProtocol* (*)(), size_t(EProtocolOrder::Count)> ProtocolGetters{};

        class TRegisteredFactory: public TProtocolFactory {
        public:
            TRegisteredFactory() {
                for (const auto getter : ProtocolGetters) {
                    if (getter) {
                        Register(getter());
                    }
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

    TProtocolRegistration::TProtocolRegistration(EProtocolOrder order, IProtocol* (*getter)()) noexcept {
        ProtocolGetters[size_t(order)] = getter;
    }

    TProtocolFactory* ProtocolFactory() {
        return Singleton<TRegisteredFactory>();
    }
}  // namespace NKiv
