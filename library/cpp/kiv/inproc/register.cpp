// Files the "inproc" scheme with the process-wide factory at load. The build links
// this unit as an object into every binary that links the transport.

#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/inproc/inproc.h"

namespace {
    const NKiv::TProtocolRegistration Registered(NKiv::EProtocolOrder::Inproc, &NKiv::InprocProtocol);
}  // namespace
