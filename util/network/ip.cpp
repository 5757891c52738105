/*
 * Formats an IPv4 address, taken in network byte order without swapping, as dotted text with
 * inet_ntop, and turns its failure (such as a short buffer) into TSystemError.
 */
#include "util/network/ip.h"

#include <arpa/inet.h>

#include "util/generic/exception.h"

namespace NAddr {
    void FormatIPv4(ui32 ip, char* buf, size_t len) {
        in_addr addr{};
        addr.s_addr = ip;
        if (!inet_ntop(AF_INET, &addr, buf, static_cast<socklen_t>(len))) {
            throw TThrowLocation{"util/network/ip", 33} + TSystemError() << "Failed to get ip address string";
        }
    }
}  // namespace NAddr
