/*
 * Builds and reads udp datagrams and guards them with a checksum. A sender fills a datagram
 * through TPacketOutput, which reserves four bytes up front, and then calls WriteChecksum to fill
 * those bytes. A receiver first calls ChecksumMatches and then reads with TPacketInput, usually
 * through ReadRequestPacket or ReadResponsePacket. Every string read checks its length against the
 * bytes left before LoadTString allocates anything.
 */
#include "library/cpp/kiv/udp/packet.h"

#include <algorithm>

#include "library/cpp/kiv/little_endian.h"
#include "util/digest/murmur.h"
#include "util/generic/exception.h"
#include "util/ksaveload.h"

namespace NUdp {
    namespace {
        // Marked noreturn so the readers need no value after a wrong type byte.
        [[noreturn]] void ThrowUnsupported() {
            throw TThrowLocation("library/cpp/kiv/udp", 221) + kexception() << "unsupported packet";
        }
    }  // namespace

    // Callers must pass at least TypeOffset bytes, or the size subtraction wraps.
    ui32 PacketChecksum(TStringBuf packet) noexcept {
        return MurmurHash2(packet.data() + TypeOffset, packet.size() - TypeOffset);
    }

    void WriteChecksum(TString& packet) {
        const ui32 sum = PacketChecksum(packet);
        // Detach gives a writable buffer that no other TString shares.
        char* bytes = packet.Detach();
        for (size_t i = 0; i < 4; ++i) {
            // Most significant byte first, so a sum of 0x11223344 is stored as 11 22 33 44.
            bytes[i] = static_cast<char>((sum >> (8 * (3 - i))) & 0xFF);
        }
    }

    bool ChecksumMatches(TStringBuf packet) noexcept {
        // This length check also guarantees the four bytes that PacketChecksum and the loop below
        // need.
        if (packet.size() < MinPacketSize) {
            return false;
        }
        ui32 stored = 0;
        for (size_t i = 0; i < 4; ++i) {
            stored = (stored << 8) | static_cast<unsigned char>(packet[i]);
        }
        return stored == PacketChecksum(packet);
    }

    TPacketOutput::TPacketOutput(TDatagram& datagram) : Bytes_(datagram.Bytes) {
        Bytes_.resize(0);
        // The zeros only hold the place, because the checksum covers bytes 4 onward; WriteChecksum
        // overwrites them later.
        Bytes_.append(TypeOffset, '\0');
    }

    TPacketOutput& TPacketOutput::Type(EPacketType type) {
        Bytes_.push_back(static_cast<char>(type));
        return *this;
    }

    TPacketOutput& TPacketOutput::String(TStringBuf value) {
        // 0xFFFFFFFF itself is the escape mark, so a value of exactly that length also takes the
        // 12-byte prefix.
        if (value.size() >= 0xFFFFFFFFu) {
            NKiv::AppendLittleEndian(Bytes_, 0xFFFFFFFFu, 4);
            NKiv::AppendLittleEndian(Bytes_, value.size(), 8);
        } else {
            NKiv::AppendLittleEndian(Bytes_, value.size(), 4);
        }
        Bytes_.append(value.data(), value.size());
        return *this;
    }

    TPacketInput::TPacketInput(TStringBuf packet) noexcept
        : In_(packet.data() + std::min(packet.size(), TypeOffset), packet.size() - std::min(packet.size(), TypeOffset)) {}

    EPacketType TPacketInput::Type() {
        ui8 type = 0;
        LoadPod(&In_, type);
        return static_cast<EPacketType>(type);
    }

    TString TPacketInput::String() {
        // The length is checked against what is left before the string takes
        // any memory; the bytes left are few, so no sum here can wrap.
        const char* at = In_.Buf();
        const size_t avail = In_.Avail();
        if (avail < 4) {
            ThrowLoadEOF(4, avail, "pod type");
        }
        ui64 len = NKiv::ReadLittleEndian(at, 4);
        size_t prefix = 4;
        if (len == 0xFFFFFFFFu) {
            // The subtraction cannot wrap, because avail is at least 4 here.
            if (avail - 4 < 8) {
                ThrowLoadEOF(8, avail - 4, "pod type");
            }
            len = NKiv::ReadLittleEndian(at + 4, 8);
            prefix = 12;
        }
        // Example: a length of 9 with 3 bytes left throws "pod array(9, 3 bytes)" before any
        // memory is taken.
        if (len > avail - prefix) {
            ThrowLoadEOF(len, avail - prefix, "pod array");
        }
        TString out;
        LoadTString(&In_, out);
        return out;
    }

    TRequestPacket ReadRequestPacket(TPacketInput& in) {
        // Trailing bytes after the last field are not rejected; Avail still reports them.
        if (in.Type() != EPacketType::Request) {
            ThrowUnsupported();
        }
        TRequestPacket packet;
        packet.RequestId = in.String();
        packet.Service = in.String();
        packet.Data = in.String();
        return packet;
    }

    TResponsePacket ReadResponsePacket(TPacketInput& in) {
        if (in.Type() != EPacketType::Response) {
            ThrowUnsupported();
        }
        TResponsePacket packet;
        packet.RequestId = in.String();
        packet.Data = in.String();
        return packet;
    }
}  // namespace NUdp
