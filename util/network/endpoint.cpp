/*
 * Holds a shared address and accepts it only for the unix, IPv4 and IPv6 families, rejecting a
 * null reference as unspecified.
 */
#include "util/network/endpoint.h"

#include <utility>

#include "util/generic/exception.h"

TEndpoint::TEndpoint(NAddr::TAddrRef addr)
    : Addr_(std::move(addr)) {
    const int family = Addr_ ? Addr_->SockAddr()->sa_family : AF_UNSPEC;
    if (family != AF_UNIX && family != AF_INET && family != AF_INET6) {
        throw TThrowLocation{"util/network/endpoint", 10} + kexception()
            << "endpoint can contain only ipv4, ipv6 or unix address";
    }
}
