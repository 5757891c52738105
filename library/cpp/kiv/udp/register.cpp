// Files the "udp" scheme with the process-wide factory at load. The build links
// this unit as an object into every binary that links the transport.

#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/udp/udp.h"

namespace {
    const NKiv::TProtocolRegistration Registered(NKiv::EProtocolOrder::Udp, &NUdp::UdpProtocol);
}  // namespace
