#pragma once

// TEndpoint: a shared address of a family the transports can connect to or
// listen on (unix, IPv4, IPv6).
//
//   TEndpoint ep(std::make_shared<NAddr::TIPv4Addr>(sin));

#include "util/network/address.h"

class TEndpoint {
public:
    // Shares `addr`; throws kexception for a family other than unix, IPv4 or IPv6.
    explicit TEndpoint(NAddr::TAddrRef addr);

    const NAddr::TAddrRef& Ptr() const noexcept { return Addr_; }
    const NAddr::IRemoteAddr& Addr() const noexcept { return *Addr_; }

private:
    NAddr::TAddrRef Addr_;
};
