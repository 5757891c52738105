// Files the three HTTPS schemes with the process-wide factory at load. The
// build links this unit as an object into every binary that links the transport.

#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/https/protocols.h"

namespace {
    using NKiv::EProtocolOrder;
    using NKiv::TProtocolRegistration;
    using namespace NKiv::NHttps;

    const TProtocolRegistration Registered[] = {
        {EProtocolOrder::Https, &HttpsProtocol<TRequestGet>},
        {EProtocolOrder::Posts, &HttpsProtocol<TRequestPost>},
        {EProtocolOrder::Fulls, &HttpsProtocol<TRequestFull>},
    };
}  // namespace
