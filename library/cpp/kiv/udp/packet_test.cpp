/*
 * Pins the datagram layout byte for byte. Each written datagram is compared with one built by
 * hand, whose checksum is computed independently of WriteChecksum. Further tests check that the
 * checksum covers every byte, that written fields read back, and that both length forms are read.
 * They also check that each kind of cut or oversized field throws its exact message before any
 * allocation.
 */
#include "library/cpp/kiv/udp/packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/cpp/kiv/testing/thrown.h"
#include "util/digest/murmur.h"
#include "util/ksaveload.h"

using namespace NUdp;

namespace {
    // A datagram written out by hand: checksum big-endian over bytes 4 on.
    TString Sealed(TString body) {
        // Repeats the big-endian store by hand, so a byte-order mistake in WriteChecksum makes the
        // comparison fail.
        TString packet("\0\0\0\0", 4);
        packet += body;
        const ui32 sum = MurmurHash2(packet.data() + 4, packet.size() - 4);
        char* bytes = packet.Detach();
        bytes[0] = static_cast<char>(sum >> 24);
        bytes[1] = static_cast<char>(sum >> 16);
        bytes[2] = static_cast<char>(sum >> 8);
        bytes[3] = static_cast<char>(sum);
        return packet;
    }

    // Built byte by byte, because zero bytes would end a C string literal early.
    TString Bytes(std::initializer_list<unsigned char> bytes) {
        TString out;
        for (const unsigned char byte : bytes) {
            out.push_back(static_cast<char>(byte));
        }
        return out;
    }
}  // namespace

TEST(UdpPacket, RequestLayoutIsTypeThenLengthPrefixedLittleEndianStrings) {
    TDatagram datagram;
    TPacketOutput(datagram).Type(EPacketType::Request).String("id").String("svc").String("");
    WriteChecksum(datagram.Bytes);
    const TString expected =
        Sealed(Bytes({1, 2, 0, 0, 0}) + "id" + Bytes({3, 0, 0, 0}) + "svc" + Bytes({0, 0, 0, 0}));
    EXPECT_EQ(datagram.Bytes, expected);
}

TEST(UdpPacket, ResponseAndStopLayouts) {
    TDatagram response;
    TPacketOutput(response).Type(EPacketType::Response).String("ab").String(TString(300, 'x'));
    WriteChecksum(response.Bytes);
    // 300 is 0x012C, so its little-endian prefix is 2C 01 00 00.
    EXPECT_EQ(response.Bytes, Sealed(Bytes({2, 2, 0, 0, 0}) + "ab" + Bytes({0x2C, 1, 0, 0}) + TString(300, 'x')));

    TDatagram stop;
    TPacketOutput(stop).Type(EPacketType::Stop).String("stop packet");
    WriteChecksum(stop.Bytes);
    EXPECT_EQ(stop.Bytes, Sealed(Bytes({3, 11, 0, 0, 0}) + "stop packet"));
}

TEST(UdpPacket, ChecksumNeedsSixteenBytesAndEveryByteAfterTheSum) {
    // That is 4 checksum bytes plus 11 body bytes: one short of MinPacketSize, so it is refused
    // even with a correct sum.
    const TString fifteen = Sealed(TString(11, 'a'));
    ASSERT_EQ(fifteen.size(), 15u);
    EXPECT_FALSE(ChecksumMatches(fifteen));
    const TString sixteen = Sealed(TString(12, 'a'));
    EXPECT_TRUE(ChecksumMatches(sixteen));

    const TString packet = Sealed(Bytes({1, 16, 0, 0, 0}) + TString(16, 'i') + Bytes({1, 0, 0, 0}) + "s" +
                                  Bytes({2, 0, 0, 0}) + "dd");
    ASSERT_TRUE(ChecksumMatches(packet));
    for (size_t at = 0; at < packet.size(); ++at) {
        TString damaged = packet;
        // Flipping one bit in the checksum bytes themselves must also fail, not just in the body.
        damaged.Detach()[at] ^= 0x20;
        EXPECT_FALSE(ChecksumMatches(damaged)) << "byte " << at;
    }
}

TEST(UdpPacket, ReadsWhatWasWritten) {
    TDatagram datagram;
    TPacketOutput(datagram).Type(EPacketType::Request).String("0123456789abcdef").String("echo").String("hi");
    WriteChecksum(datagram.Bytes);
    TPacketInput in(datagram.Bytes);
    const TRequestPacket request = ReadRequestPacket(in);
    EXPECT_EQ(request.RequestId, "0123456789abcdef");
    EXPECT_EQ(request.Service, "echo");
    EXPECT_EQ(request.Data, "hi");
    EXPECT_EQ(in.Avail(), 0u);
}

TEST(UdpPacket, ReadsTheEscapedLengthForm) {
    // The RequestId uses the escaped form (marker, then the 8-byte length 3); Data uses the short
    // form.
    const TString packet =
        Sealed(Bytes({2, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0, 0, 0, 0}) + "abc" + Bytes({1, 0, 0, 0}) + "z");
    TPacketInput in(packet);
    const TResponsePacket response = ReadResponsePacket(in);
    EXPECT_EQ(response.RequestId, "abc");
    EXPECT_EQ(response.Data, "z");
}

TEST(UdpPacket, BadFieldsFailBeforeAnyAllocation) {
    struct TCase {
        const char* Name;
        TString Body;  // from the type byte on
        const char* Message;
    };
    const TString id = Bytes({2, 0, 0, 0}) + "id";
    const TCase cases[] = {
        {"cut in a length", Bytes({2, 2, 0}), "can not load pod type(4, 2 bytes)"},
        {"cut in a string", Bytes({2, 9, 0, 0, 0}) + "abc", "can not load pod array(9, 3 bytes)"},
        {"missing field", Bytes({2}) + id, "can not load pod type(4, 0 bytes)"},
        {"length near 4 GiB", Bytes({2, 0xF0, 0xFF, 0xFF, 0xFF}) + "abcd",
         "can not load pod array(4294967280, 4 bytes)"},
        {"escaped length cut", Bytes({2, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0}), "can not load pod type(8, 2 bytes)"},
        {"escaped length of 2^64-1", Bytes({2, 0xFF, 0xFF, 0xFF, 0xFF}) + TString(8, '\xFF') + "ab",
         "can not load pod array(18446744073709551615, 2 bytes)"},
        {"escaped length of 2^63", Bytes({2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x80}),
         "can not load pod array(9223372036854775808, 0 bytes)"},
        {"no type", TString(), "can not load pod type(1, 0 bytes)"},
        {"other type", Bytes({1}) + id + id + id, "unsupported packet"},
    };
    for (const TCase& c : cases) {
        // Four zero checksum bytes are enough, because TPacketInput never looks at the checksum.
        const TString packet = TString(4, '\0') + c.Body;
        TPacketInput in(packet);
        EXPECT_THAT(ThrownMessage([&] { ReadResponsePacket(in); }), testing::HasSubstr(c.Message)) << c.Name;
    }
}

TEST(UdpPacket, ShortInputsAreSafeToRead) {
    // Lengths 0 to 3 clamp to empty input, 4 has no type byte, and 5 has the Request type but no
    // RequestId length; each throws a kexception.
    for (size_t len = 0; len < 6; ++len) {
        TPacketInput in(TStringBuf("\x01\x02\x03\x04\x01", len));
        EXPECT_THROW(ReadRequestPacket(in), kexception) << len;
    }
}
