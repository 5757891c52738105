#pragma once

// The process-wide map from scheme names to transports.
//
//   NKiv::IProtocol* inproc = NKiv::ProtocolFactory()->Protocol("inproc");

#include "library/cpp/kiv/protocol.h"
#include "util/generic/hash.h"
#include "util/generic/strbuf.h"

namespace NKiv {
    class IProtocolFactory {
    public:
        // The transport of `scheme`; throws kexception "unsupported scheme " + scheme.
        virtual IProtocol* Protocol(TStringBuf scheme) = 0;
        // Files `protocol` under its Scheme(); a later protocol of the same
        // name replaces the earlier one.
        virtual void Register(IProtocol* protocol) = 0;
        virtual ~IProtocolFactory() = default;
    };

    class TProtocolFactory: public IProtocolFactory {
    public:
        IProtocol* Protocol(TStringBuf scheme) override;
        void Register(IProtocol* protocol) override;

    private:
        // Keys view the protocols' own scheme texts, which live until exit.
        THashMap<TStringBuf, IProtocol*> Protocols_;
    };

    // The factory with every transport of the process registered, built on first
    // use. No registration happens afterwards, so lookups take no lock.
    TProtocolFactory* ProtocolFactory();
}  // namespace NKiv
