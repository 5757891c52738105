#pragma once

// A whole message received by a host, over UDP or InfiniBand.

#include "library/cpp/pakrel/v6/data_packet.h"
#include "library/cpp/pakrel/v6/udp_address.h"
#include "util/generic/ptr.h"
#include "util/string/guid.h"

namespace NPakrel {
    struct TUdpRequest {
        TUdpAddress Address;
        TGUID Guid;  // the message id
        THolder<TDataPacket> Data;
    };
}  // namespace NPakrel
