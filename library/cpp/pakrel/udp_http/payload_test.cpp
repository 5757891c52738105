// UDP-HTTP payloads: the seven layouts against the independent Python peer in
// both directions, the checksums, the same-host choice and every malformed
// payload a peer can send.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/udp_http/payload.h"
#include "library/cpp/pakrel/udp_http/testing/payloads.h"
#include "library/cpp/pakrel/v6/checksum.h"
#include "library/cpp/pakrel/v6/local_address.h"

using namespace NKivPakrel;
using namespace NUdpHttpTesting;
using NPakrelTesting::Bytes;
using NPakrelTesting::Loopback;

namespace {
    // Written as four little-endian words, this GUID's wire bytes run 00 to 0f, which is exactly
    // IdHex, so the peer and these tests agree on its form.
    const TGUID Id{{0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu}};
    const char* IdHex = "000102030405060708090a0b0c0d0e0f";

    class PakrelPayload: public ::testing::Test {
    protected:
        // Each test stops at once if the local address table cannot be filled, because the segment
        // cases rely on Loopback peers counting as this machine.
        void SetUp() override { ASSERT_TRUE(NPakrel::FillLocalAddressTable()); }
    };

    // Reads only the leading type byte, which is 0 for an empty packet.
    ui8 TypeOf(const NPakrel::TDataPacket& packet) {
        NPakrel::TBlockChainReader reader(packet.GetChain());
        return ReadPayloadType(reader);
    }

    struct TReadRequest {
        TString Url;
        TString Data;
    };

    // Reads the way a serving side does: the type byte first, then ReadRequest, which is given the
    // packet so that a type 4 can reach its segment. The data is copied into a TString only to
    // make comparison easy.
    TReadRequest ReadRequestOf(const NPakrel::TDataPacket& packet) {
        NPakrel::TBlockChainReader reader(packet.GetChain());
        const ui8 type = ReadPayloadType(reader);
        TReadRequest out;
        TVector<char> data;
        ReadRequest(type, reader, packet, &out.Url, &data);
        out.Data = TString(data.data(), data.size());
        return out;
    }
}  // namespace

// The seven payloads are built in type order 0 to 6, so index i is both the type byte and the
// peer's output line. "abc" to Remote() stays inline as types 0 and 3, while 1001 bytes to
// Loopback(1) is one byte past MaxInlineLocalData and goes as types 4 and 5.
TEST_F(PakrelPayload, SevenLayoutsAreTheBytesThePeerBuilds) {
    const TString url = "/svc?x", data = "abc";
    const std::vector<std::string> peer = PeerLines(std::string("payloads ") + IdHex + " '" + url.c_str() + "' 616263");
    ASSERT_EQ(peer.size(), 7u);

    const TString big(1001, 'z');
    TVector<TString> ours;
    ours.push_back(Bytes(*BuildRequest(Remote(), url, data).Packet));
    ours.push_back(Bytes(*BuildPing(Id).Packet));
    ours.push_back(Bytes(*BuildPingResponse(Id, true).Packet));
    ours.push_back(Bytes(*BuildResponse(Remote(), Id, TVector<char>(data.begin(), data.end()), DataSum("abc", 3)).Packet));
    TPayload local = BuildRequest(Loopback(1), url, big);
    ours.push_back(Bytes(*local.Packet));
    TPayload localResponse = BuildResponse(Loopback(1), Id, TVector<char>(big.begin(), big.end()), 0);
    ours.push_back(Bytes(*localResponse.Packet));
    ours.push_back(Bytes(*BuildCancel(Id).Packet));
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(Hex(ours[i]), peer[i]) << "type " << i;
    }
    // The segmented request's bytes live in its segment, and they must be the 1001 bytes
    // unchanged.
    ASSERT_TRUE(local.Packet->GetSharedMemory());
    ASSERT_TRUE(localResponse.Packet->GetSharedMemory());
    EXPECT_EQ(TString(static_cast<const char*>(local.Packet->GetSharedMemory()->GetPtr()), 1001), big);
}

TEST_F(PakrelPayload, PeerPayloadsReadAsTheyWereMeant) {
    const std::vector<std::string> peer = PeerLines(std::string("payloads ") + IdHex + " /a/b 00ff7f41");
    ASSERT_EQ(peer.size(), 7u);
    const TReadRequest request = ReadRequestOf(*PacketOfBytes(Unhex(peer[0])));
    EXPECT_EQ(request.Url, "/a/b");
    EXPECT_EQ(request.Data, TString("\x00\xff\x7f\x41", 4));

    // Types 1, 2, 3, 5 and 6 put the GUID right after the type byte, so ReadGuid follows
    // ReadPayloadType directly. Type 4 is skipped because, like type 0, it begins with a url
    // length.
    for (int type : {1, 2, 3, 5, 6}) {
        auto packet = PacketOfBytes(Unhex(peer[static_cast<size_t>(type)]));
        NPakrel::TBlockChainReader reader(packet->GetChain());
        EXPECT_EQ(ReadPayloadType(reader), type);
        EXPECT_EQ(ReadGuid(reader), Id) << type;
    }
    // With Answered and a type 3 payload, the result's data is read out of the response itself.
    auto response = MakeRequestResult(PacketOfBytes(Unhex(peer[3])).get(), Id, Remote(), TUdpRequestResult::Answered);
    EXPECT_EQ(response->Ok, TUdpRequestResult::Answered);
    EXPECT_EQ(response->Data, TString("\x00\xff\x7f\x41", 4));

    // And ours read by the peer.
    const std::vector<std::string> parsed = PeerLines(
        "parse " + Hex(Bytes(*BuildRequest(Remote(), "/q", "hi").Packet)) + " " +
        Hex(Bytes(*BuildPingResponse(Id, false).Packet)));
    ASSERT_EQ(parsed.size(), 2u);
    // The peer prints fields as hex, so "/q" shows as 2f71 and "hi" as 6869.
    EXPECT_EQ(parsed[0], "type=0 url=2f71 data=6869");
    EXPECT_EQ(parsed[1], std::string("type=2 guid=") + IdHex + " known=0");
}

TEST_F(PakrelPayload, DataSumExamples) {
    // "abc" is padded to one little-endian word, giving 0x00636261. The five-byte case is word 1
    // plus a padded word 2, which sums to 3.
    EXPECT_EQ(DataSum("abc", 3), 0x636261u);
    EXPECT_EQ(DataSum("\x01\x00\x00\x00\x02", 5), 3u);
    EXPECT_EQ(DataSum("", 0), 0u);
}

TEST_F(PakrelPayload, ResponseChecksumEqualsTheSumOverEveryByte) {
    // The sizes cover every tail of 0 to 3 bytes past a word boundary, including 4099 = 4096 + 3.
    // The packet is 21 bytes longer than its data: a type byte, a 16-byte GUID and a 4-byte
    // length.
    for (size_t size : {0, 1, 2, 3, 4, 5, 7, 1000, 4099}) {
        const TString data = NPakrelTesting::Pattern(size, static_cast<ui32>(size) + 3);
        TPayload p = BuildResponse(Remote(), Id, TVector<char>(data.begin(), data.end()), DataSum(data.data(), size));
        const TString bytes = Bytes(*p.Packet);
        ASSERT_EQ(bytes.size(), 21 + size);
        // BuildResponse never reads the data for its checksum; it adds the given DataSum to the
        // header's sum. The result must still equal a checksum taken over every byte.
        EXPECT_EQ(p.Checksum, NPakrel::DatagramChecksum(bytes.data(), bytes.size())) << size;
    }
    // A request has no sum passed in, so its checksum comes from the referenced data itself.
    TPayload request = BuildRequest(Remote(), "/u", "data");
    const TString bytes = Bytes(*request.Packet);
    EXPECT_EQ(request.Checksum, NPakrel::DatagramChecksum(bytes.data(), bytes.size()));
}

TEST_F(PakrelPayload, SegmentsOnlyForLargeDataToThisMachine) {
    struct TCase {
        NPakrel::TUdpAddress Peer;
        size_t Size;
        bool Segment;
    };
    // A size of 1000 sits exactly at the limit and stays inline, while 1001 crosses it for both
    // IPv4 and IPv6 loopback. A remote peer gets no segment at any size, not even 1 MiB.
    const TCase cases[] = {
        {Loopback(1), 1000, false}, {Loopback(1), 1001, true},   {Loopback(1, true), 1001, true},
        {Remote(), 1001, false},    {Remote(), 1 << 20, false},
    };
    for (const TCase& c : cases) {
        const TString data(c.Size, 'q');
        TPayload request = BuildRequest(c.Peer, "/", data);
        TPayload response = BuildResponse(c.Peer, Id, TVector<char>(data.begin(), data.end()), 0);
        for (TPayload* p : {&request, &response}) {
            TSharedMemory* segment = p->Packet->GetSharedMemory();
            EXPECT_EQ(segment != nullptr, c.Segment) << c.Size;
            if (segment) {
                // Every segment must be readable and writable only by this effective user, and
                // sized to exactly the data.
                shmid_ds info;
                ASSERT_EQ(shmctl(segment->GetHandle(), IPC_STAT, &info), 0);
                EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
                EXPECT_EQ(info.shm_perm.uid, geteuid());
                EXPECT_EQ(static_cast<size_t>(segment->GetSize()), c.Size);
            }
        }
        EXPECT_EQ(TypeOf(*request.Packet), c.Segment ? PKT_LOCAL_REQUEST : PKT_REQUEST);
        EXPECT_EQ(TypeOf(*response.Packet), c.Segment ? PKT_LOCAL_RESPONSE : PKT_RESPONSE);
    }
}

TEST_F(PakrelPayload, SizeLimitsThrowInsteadOfAborting) {
    // The request limit is exclusive and the response limit inclusive. The message prints
    // MaxPayloadData in decimal, which is 0x70000000 = 1879048192.
    EXPECT_NO_THROW(CheckRequestSize(MaxPayloadData - 1));
    EXPECT_THROW(CheckRequestSize(MaxPayloadData), TPayloadTooLarge);
    EXPECT_NO_THROW(CheckResponseSize(MaxPayloadData));
    EXPECT_THROW(CheckResponseSize(MaxPayloadData + 1), TPayloadTooLarge);
    try {
        CheckRequestSize(MaxPayloadData);
    } catch (const TPayloadTooLarge& e) {
        EXPECT_NE(TString(e.what()).find("data size is too large; data.size()=1879048192"), TString::npos);
    }
}

TEST_F(PakrelPayload, MalformedRequestsArriveEmptyWithoutHugeAllocations) {
    struct TCase {
        const char* Name;
        TString Bytes;
        TString Url;
        TString Data;
    };
    // The good case is laid out as type 0, url length 1, "/", data length 2, "hi", for 12 bytes.
    // The cases after it break one field at a time. A data length of 0x64 is given with only 10
    // bytes behind it. A 0x7fffffff url length arrives in a five-byte payload and must be rejected
    // without allocating for it. The lengths -1 and -2 are negative. The last two are an empty
    // packet and a type 4 with no segment.
    const TCase cases[] = {
        {"good", TString("\0\1\0\0\0/\2\0\0\0hi", 12), "/", "hi"},
        {"data length beyond the payload", TString("\0\1\0\0\0/\x64\0\0\0", 10) + TString(10, 'x'), "", ""},
        {"url length of 2 GiB in five bytes", TString("\0\xff\xff\xff\x7f", 5), "", ""},
        {"negative url length", TString("\0\xff\xff\xff\xff", 5), "", ""},
        {"negative data length", TString("\0\1\0\0\0/\xfe\xff\xff\xff", 10), "", ""},
        {"empty payload", TString(), "", ""},
        {"local request without a segment", TString("\4\1\0\0\0/", 6), "", ""},
    };
    for (const TCase& c : cases) {
        const TReadRequest got = ReadRequestOf(*PacketOfBytes(c.Bytes));
        EXPECT_EQ(got.Url, c.Url) << c.Name;
        EXPECT_EQ(got.Data, c.Data) << c.Name;
    }
}

TEST_F(PakrelPayload, MalformedResponsesFailInsteadOfAnsweringZeros) {
    // The head is type 3 followed by the 16 GUID bytes; each case adds an i32 length and its data.
    // For example, 0x10 claims 16 bytes where only 2 follow.
    const TString head = TString("\3", 1) + Unhex(IdHex);
    struct TCase {
        const char* Name;
        TString Bytes;
        int Ok;
        TString Data;
    };
    const TCase cases[] = {
        {"good", head + TString("\2\0\0\0ok", 6), TUdpRequestResult::Answered, "ok"},
        {"empty data", head + TString("\0\0\0\0", 4), TUdpRequestResult::Answered, ""},
        {"cut after the guid", head, TUdpRequestResult::Failed, ""},
        {"length beyond the bytes", head + TString("\x10\0\0\0ok", 6), TUdpRequestResult::Failed, ""},
        {"length of 2 GiB", head + TString("\xff\xff\xff\x7f", 4), TUdpRequestResult::Failed, ""},
        {"negative length", head + TString("\xff\xff\xff\xff", 4), TUdpRequestResult::Failed, ""},
        {"local response without a segment", TString("\5", 1) + Unhex(IdHex), TUdpRequestResult::Failed, ""},
        {"cut inside the guid", TString("\3\1\2", 3), TUdpRequestResult::Failed, ""},
    };
    for (const TCase& c : cases) {
        auto result = MakeRequestResult(PacketOfBytes(c.Bytes).get(), Id, Remote(), TUdpRequestResult::Answered);
        EXPECT_EQ(result->Ok, c.Ok) << c.Name;
        EXPECT_EQ(result->Data, c.Data) << c.Name;
        // Only a Failed result carries "malformed response"; an answered one has an empty error.
        EXPECT_EQ(result->Error, c.Ok == TUdpRequestResult::Failed ? "malformed response" : "") << c.Name;
    }
    // With no response and no error text, the result falls back to the default text for its
    // outcome.
    EXPECT_EQ(MakeRequestResult(nullptr, Id, Remote(), TUdpRequestResult::Failed)->Error, "request failed");
    EXPECT_EQ(MakeRequestResult(nullptr, Id, Remote(), TUdpRequestResult::Cancelled)->Error, "request cancelled");
}
