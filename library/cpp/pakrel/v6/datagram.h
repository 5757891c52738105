#pragma once

// The Pakrel datagram: a 9-byte header {u32 checksum bound to the destination
// address and port; u32 transfer id; u8 type} and the layouts of the eleven
// packet types; SendDatagram, the one way datagrams leave a host, and
// VerifyDatagram, the receive check. Wire integers are little-endian.
//
//   char buf[MaxDatagramSize];
//   ... fill bytes 4.. ...
//   SendDatagram(socket, buf, size, destination, false);

#include <string.h>

#include <array>

#include "library/cpp/pakrel/socket/socket.h"
#include "library/cpp/pakrel/v6/udp_address.h"
#include "util/generic/maybe.h"
#include "util/system/types.h"

namespace NPakrel {
    using NPakrelSocket::MaxDatagramSize;

    enum EPacketType : i8 {
        DataJumbo = 0,
        Ack = 1,
        Complete = 2,
        Restart = 3,
        DataStandard = 4,
        Probe = 5,
        ProbeReply = 6,
        ShmDataJumbo = 7,
        ShmDataStandard = 8,
        Abort = 9,
        ShmFailed = 10,
    };

    constexpr int HeaderSize = 9;
    constexpr int JumboPacketSize = 8800;
    constexpr int StandardPacketSize = 1350;
    // Receive buffers keep a 12-byte block header in front of the datagram.
    constexpr int RecvBufPrefix = 12;

    // Data packets: attempt at 9, index at 13; packet 0 adds message id (17) and
    // data checksum (33), shared-memory packet 0 the segment id (37) and size (53).
    constexpr int DataHeaderSize = 17;
    constexpr int FirstDataHeaderSize = 37;
    constexpr int FirstShmDataHeaderSize = 57;
    constexpr int AckHeaderSize = 13;
    constexpr int CompleteSize = 29;
    constexpr int RestartSize = 13;
    constexpr int ProbeSize = 13;
    constexpr int ProbeReplyShortSize = 9;
    constexpr int ProbeReplyLongSize = 77;
    constexpr int AbortSize = 25;
    constexpr int ShmFailedSize = 13;

    // Where the data of packet `index` starts.
    inline int DataHeaderSizeOf(int index, bool shm) noexcept {
        return index != 0 ? DataHeaderSize : shm ? FirstShmDataHeaderSize : FirstDataHeaderSize;
    }

    inline bool IsDataPacket(int type) noexcept {
        return type == DataJumbo || type == DataStandard || type == ShmDataJumbo || type == ShmDataStandard;
    }
    inline bool IsShmPacket(int type) noexcept {
        return type == ShmDataJumbo || type == ShmDataStandard;
    }
    // The shortest datagram of each type worth reading; shorter ones are dropped
    // before any field is read.
    int MinimumLength(int type) noexcept;

    template <typename T>
    inline T ReadLE(const char* p) noexcept {
        T value;
        memcpy(&value, p, sizeof(value));
        return value;
    }
    template <typename T>
    inline void WriteLE(char* p, T value) noexcept {
        memcpy(p, &value, sizeof(value));
    }

    // The term a destination port adds: its network-order bytes read little-endian.
    inline ui32 PortTerm(ui16 networkOrderPort) noexcept {
        return networkOrderPort;
    }
    // ~fold(word sum of bytes 4..size-1).
    ui32 HeaderPartialSum(const char* datagram, int size) noexcept;
    // The checksum a datagram sent to `to` carries.
    ui32 HeaderChecksum(const char* datagram, int size, const sockaddr_in6& to) noexcept;

    // Writes the header checksum into bytes 0..3 and sends the datagram with an
    // IPV6_TCLASS of 0. 0 sent, 2 network or host unreachable, 1 any other failure.
    int SendDatagram(NPakrelSocket::ISocket& socket, char* datagram, int size, const sockaddr_in6& to,
                     bool forbidFragmentation);
    // Whether a datagram of `size` >= 4 bytes from `source` was sent to one of
    // this machine's addresses at the port of `ownPortTerm`.
    bool VerifyDatagram(const char* datagram, int size, const sockaddr_in6& source, ui32 ownPortTerm) noexcept;

    // The abort key: a 16-byte value which, sent from one of this machine's own
    // addresses, ends a receiving host's process. None by default: then abort
    // datagrams are ignored and SendAbortDatagram sends nothing.
    using TAbortKey = std::array<char, 16>;
    // A message id as it travels.
    using TGUIDBytes = std::array<char, 16>;
    void SetAbortKey(const TMaybe<TAbortKey>& key);
    TMaybe<TAbortKey> GetAbortKey();
}  // namespace NPakrel
