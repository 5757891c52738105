// Files the "tcp" scheme with the process-wide factory at load. The build links
// this unit as an object into every binary that links the transport.

#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/tcp/tcp.h"

namespace {
    const NKiv::TProtocolRegistration Registered(NKiv::EProtocolOrder::Tcp, &NKiv::TcpProtocol);
}  // namespace
