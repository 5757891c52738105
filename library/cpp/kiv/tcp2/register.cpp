// Files the "tcp2" scheme with the process-wide factory at load. The build links
// this unit as an object into every binary that links the transport.

#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/tcp2/tcp2.h"

namespace {
    const NKiv::TProtocolRegistration Registered(NKiv::EProtocolOrder::Tcp2, &NKivTcp2::Tcp2Protocol);
}  // namespace
