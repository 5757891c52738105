// Files the "pakrel" scheme with the process-wide factory at load. The build
// links this unit as an object into every binary that links the transport.

#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/pakrel/pakrel.h"

namespace {
    const NKiv::TProtocolRegistration Registered(NKiv::EProtocolOrder::Pakrel, &NPakRel::PakrelProtocol);
}  // namespace
