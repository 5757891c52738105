#pragma once

// The "udp" datagram: a checksum, a type byte and length-prefixed strings.
//
//   NUdp::TDatagram out(destination);
//   NUdp::TPacketOutput(out).Type(NUdp::EPacketType::Request).String(id).String(service).String(data);
//   NUdp::WriteChecksum(out.Bytes);                  // just before sending
//   ...
//   if (NUdp::ChecksumMatches(received)) { NUdp::TPacketInput in(received); ... }
//
// Layout: bytes 0-3 hold MurmurHash2 (seed 0) of bytes 4 to the end, most
// significant byte first; byte 4 is the type; then the type's strings, each a
// little-endian 32-bit length (0xFFFFFFFF: a 64-bit length follows) and its bytes.

#include "util/generic/ptr.h"
#include "util/generic/strbuf.h"
#include "util/generic/string.h"
#include "util/network/address.h"
#include "util/stream/mem.h"
#include "util/system/types.h"

namespace NUdp {
    enum class EPacketType : ui8 {
        Request = 1,   // RequestId, Service, Data
        Response = 2,  // RequestId, Data
        Stop = 3,      // "stop packet", never read
        // Never sent: the receive thread's mark for a receive time-out.
        TimeoutMark = 4,
    };

    // Shorter datagrams are refused before their checksum is looked at.
    inline constexpr size_t MinPacketSize = 16;
    // Room for one received datagram; longer ones arrive cut and fail the checksum.
    inline constexpr size_t MaxPacketSize = 131072;
    // Offset of the type byte, right after the checksum.
    inline constexpr size_t TypeOffset = 4;

    // One datagram to send (with its destination) or received (with its sender).
    struct TDatagram {
        TDatagram() = default;
        explicit TDatagram(THolder<NAddr::IRemoteAddr> address) noexcept : Address(std::move(address)) {}

        THolder<NAddr::IRemoteAddr> Address;
        TString Bytes;
    };

    // The checksum of a whole datagram: MurmurHash2 of bytes 4 to the end.
    // Needs at least 4 bytes.
    ui32 PacketChecksum(TStringBuf packet) noexcept;
    // Stores the checksum into bytes 0-3 of a datagram of at least 4 bytes.
    void WriteChecksum(TString& packet);
    // At least MinPacketSize bytes and a stored checksum that matches.
    bool ChecksumMatches(TStringBuf packet) noexcept;

    // Builds a datagram: 4 reserved bytes for the checksum, then what is written.
    class TPacketOutput {
    public:
        explicit TPacketOutput(TDatagram& datagram);

        TPacketOutput& Type(EPacketType type);
        // Appends the length prefix and the bytes.
        TPacketOutput& String(TStringBuf value);

    private:
        TString& Bytes_;
    };

    // Reads a received datagram from its type byte on. Every read that would
    // go past the end throws TLoadEOF; a string's length is checked against
    // the bytes left before anything is allocated for it.
    class TPacketInput {
    public:
        // `packet` is the whole datagram, checksum included; it must outlive the input.
        explicit TPacketInput(TStringBuf packet) noexcept;

        EPacketType Type();
        TString String();
        // Bytes not read yet.
        size_t Avail() const noexcept { return In_.Avail(); }

    private:
        TMemoryInput In_;
    };

    // The fields of a request datagram.
    struct TRequestPacket {
        TString RequestId;
        TString Service;
        TString Data;
    };

    // The fields of a response datagram.
    struct TResponsePacket {
        TString RequestId;
        TString Data;
    };

    // Read a datagram of the expected type from its type byte on; throw
    // kexception "unsupported packet" for another type and TLoadEOF when a
    // field is cut.
    TRequestPacket ReadRequestPacket(TPacketInput& in);
    TResponsePacket ReadResponsePacket(TPacketInput& in);
}  // namespace NUdp
