#pragma once

// Dotted text of IPv4 addresses.
//
//   char buf[INET_ADDRSTRLEN];
//   NAddr::FormatIPv4(addr.sin_addr.s_addr, buf, sizeof(buf));   // "127.0.0.1"

#include <cstddef>

#include "util/system/types.h"

namespace NAddr {
    // Writes the dotted text of `ip` (network byte order) with its NUL into
    // `buf`; throws TSystemError "Failed to get ip address string" when it
    // does not fit.
    void FormatIPv4(ui32 ip, char* buf, size_t len);
}  // namespace NAddr
