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

    // Where each scheme's transport stands in the order ProtocolFactory()
    // registers them, whatever order the binary loaded them in.
    enum class EProtocolOrder {
        Pakrel,
        Http,
        Post,
        Full,
        Udp,
        Inproc,
        Tcp,
        Tcp2,
        Http2,
        Post2,
        Full2,
        Https,
        Posts,
        Fulls,
        HttpUnix,
        PostUnix,
        FullUnix,
        Count,
    };

    // Each transport's register.cpp holds one of these as a global, so the
    // transport is in ProtocolFactory() of every binary that links it and the
    // core includes no transport. The build links that unit as an object file
    // (an archive member that nothing calls would be dropped with its
    // registration).
    //
    //   const NKiv::TProtocolRegistration Registered(NKiv::EProtocolOrder::Tcp, &NKiv::TcpProtocol);
    class TProtocolRegistration {
    public:
        TProtocolRegistration(EProtocolOrder order, IProtocol* (*getter)()) noexcept;
    };
}  // namespace NKiv
