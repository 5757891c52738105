// Files the nine plain-HTTP schemes with the process-wide factory at load. The
// build links this unit as an object into every binary that links the transport.

#include "library/cpp/kiv/factory.h"
#include "library/cpp/kiv/http/protocols.h"

namespace {
    using NKiv::EProtocolOrder;
    using NKiv::TProtocolRegistration;
    using namespace NKiv::NHttp;

    const TProtocolRegistration Registered[] = {
        {EProtocolOrder::Http, &Http2Protocol<TRequestGet1>},
        {EProtocolOrder::Post, &Http2Protocol<TRequestPost1>},
        {EProtocolOrder::Full, &Http2Protocol<TRequestFull1>},
        {EProtocolOrder::Http2, &Http2Protocol<TRequestGet2>},
        {EProtocolOrder::Post2, &Http2Protocol<TRequestPost2>},
        {EProtocolOrder::Full2, &Http2Protocol<TRequestFull2>},
        {EProtocolOrder::HttpUnix, &Http2Protocol<TRequestUnixSocketGet>},
        {EProtocolOrder::PostUnix, &Http2Protocol<TRequestUnixSocketPost>},
        {EProtocolOrder::FullUnix, &Http2Protocol<TRequestUnixSocketFull>},
    };
}  // namespace
