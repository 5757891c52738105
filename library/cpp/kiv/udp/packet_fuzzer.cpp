// Any bytes as a received datagram: the checks and the readers of both
// datagram types either read it or throw, without crashing, looping or
// taking memory beyond the datagram's own size.

#include <cstddef>
#include <cstdint>

#include "library/cpp/kiv/udp/packet.h"
#include "util/generic/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > NUdp::MaxPacketSize) {
        return 0;
    }
    const TStringBuf packet(reinterpret_cast<const char*>(data), size);
    NUdp::ChecksumMatches(packet);
    // The checksum is skipped so the readers see every input.
    for (int type = 0; type < 2; ++type) {
        NUdp::TPacketInput in(packet);
        try {
            size_t read = 0;
            if (type == 0) {
                const NUdp::TRequestPacket request = NUdp::ReadRequestPacket(in);
                read = request.RequestId.size() + request.Service.size() + request.Data.size();
            } else {
                const NUdp::TResponsePacket response = NUdp::ReadResponsePacket(in);
                read = response.RequestId.size() + response.Data.size();
            }
            if (read > size) {
                __builtin_trap();
            }
        } catch (const kexception&) {
        }
    }
    return 0;
}
