// The datagram format: checksums, address text, the receive check, the block
// chain, checked against the Part's examples and an independent Python peer.

#include <arpa/inet.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "library/cpp/pakrel/v6/checksum.h"
#include "library/cpp/pakrel/v6/data_packet.h"
#include "library/cpp/pakrel/v6/datagram.h"
#include "library/cpp/pakrel/v6/local_address.h"
#include "util/system/testing/program_path.h"

using namespace NPakrel;

namespace {
    TUdpAddress Parse(const char* host, int port) {
        sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, host, &a.sin6_addr) != 1) {
            TString mapped = TString("::ffff:") + host;
            EXPECT_EQ(inet_pton(AF_INET6, mapped.c_str(), &a.sin6_addr), 1);
        }
        a.sin6_port = htons(static_cast<ui16>(port));
        return FromSockAddr(reinterpret_cast<sockaddr*>(&a));
    }

    sockaddr_in6 Sock(const TUdpAddress& a) {
        sockaddr_in6 s;
        ToSockAddr(&s, a);
        return s;
    }

    struct TSumCase {
        TString Bytes;
        const char* Host;
        int Port;
    };

    // The Python peer's data checksum and header checksum of each case, as a
    // datagram sent to host:port; one run of the peer for all of them.
    std::vector<std::pair<ui32, ui32>> PythonSums(const std::vector<TSumCase>& cases) {
        // One command runs the peer for all cases, passing each case as quoted hex bytes, then the
        // port, then the host.
        std::string command = "python3 " + ProgramRelativePath(PAKREL_PEER) + " sums";
        for (const TSumCase& c : cases) {
            command += " '";
            for (unsigned char ch : c.Bytes) {
                char b[3];
                snprintf(b, sizeof(b), "%02x", ch);
                command += b;
            }
            command += "' " + std::to_string(c.Port) + " " + c.Host;
        }
        FILE* pipe = popen(command.c_str(), "r");
        std::vector<std::pair<ui32, ui32>> result;
        unsigned data = 0, header = 0;
        // Reading stops at the first line without two hex values, so a peer that fails early
        // returns fewer pairs, and the size assertion catches that.
        while (fscanf(pipe, "%x %x", &data, &header) == 2) {
            result.emplace_back(data, header);
        }
        pclose(pipe);
        return result;
    }
}  // namespace

TEST(PakrelFormat, HeaderChecksumBindsTheDestination) {
    char datagram[4] = {};
    const sockaddr_in6 to = Sock(Parse("127.0.0.1", 8080));
    EXPECT_EQ(HeaderChecksum(datagram, 4, to), 0xffffffffu + 0x901fu + 0x0100007fu);

    // A fixed local address table makes the receive check independent of the test machine's
    // interfaces.
    NPakrel::NPrivate::SetLocalAddresses({Parse("10.1.2.3", 0), Parse("127.0.0.1", 0), Parse("::1", 0)});
    char buf[20] = "....abcdefghijklmno";
    WriteLE<ui32>(buf, HeaderChecksum(buf, 20, to));
    const sockaddr_in6 fromV4 = Sock(Parse("127.0.0.1", 999));
    // The source port does not enter the check, but the receiver's own port term does, so 8080
    // passes and 8081 fails.
    EXPECT_TRUE(VerifyDatagram(buf, 20, fromV4, htons(8080)));
    EXPECT_FALSE(VerifyDatagram(buf, 20, fromV4, htons(8081)));  // another port of the same host
    // One flipped bit in the covered bytes breaks the check, and the bit is restored before the
    // next case.
    buf[10] ^= 1;
    EXPECT_FALSE(VerifyDatagram(buf, 20, fromV4, htons(8080)));
    buf[10] ^= 1;
    // Sent to an IPv4 address but arriving from an IPv6 source: the IPv6 terms don't match.
    EXPECT_FALSE(VerifyDatagram(buf, 20, Sock(Parse("::1", 999)), htons(8080)));

    // Only when 127.0.0.1 is one of ours.
    NPakrel::NPrivate::SetLocalAddresses({Parse("10.1.2.3", 0)});
    EXPECT_FALSE(VerifyDatagram(buf, 20, fromV4, htons(8080)));
    NPakrel::NPrivate::SetLocalAddresses({});
    EXPECT_FALSE(VerifyDatagram(buf, 20, fromV4, htons(8080)));

    const sockaddr_in6 to6 = Sock(Parse("::1", 8080));
    // The same body is re-signed for ::1:8080, replacing the IPv4-bound checksum.
    WriteLE<ui32>(buf, HeaderChecksum(buf, 20, to6));
    NPakrel::NPrivate::SetLocalAddresses({Parse("fe80::1", 0), Parse("::1", 0)});
    EXPECT_TRUE(VerifyDatagram(buf, 20, Sock(Parse("::1", 5)), htons(8080)));
    EXPECT_TRUE(VerifyDatagram(buf, 20, Sock(Parse("::1", 5)), htons(8080)));  // now from the cached term
    ASSERT_TRUE(FillLocalAddressTable());
}

TEST(PakrelFormat, ChecksumsAgreeWithThePythonPeer) {
    // A fixed seed makes the random bytes, and so the peer's inputs, the same on every run.
    std::mt19937 random(7);
    std::vector<TSumCase> cases = {{"", "127.0.0.1", 8080}, {"", "::1", 1}, {"abc", "127.0.0.1", 65535},
                                   {"", "fe80::1:2", 443}, {"", "10.0.0.7", 80}, {"", "::1", 12345},
                                   {"", "127.0.0.1", 3000}};
    // Case i gets sizes[i] random bytes, except case 2, which keeps "abc". The sizes cover lengths
    // below 4, odd lengths and large datagrams.
    const int sizes[] = {0, 1, 3, 4, 5, 1350, 8899};
    for (size_t i = 0; i < cases.size(); ++i) {
        for (int j = 0; j < sizes[i] && i != 2; ++j) {
            cases[i].Bytes.push_back(static_cast<char>(random()));
        }
    }
    const std::vector<std::pair<ui32, ui32>> sums = PythonSums(cases);
    ASSERT_EQ(sums.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const TSumCase& c = cases[i];
        EXPECT_EQ(DatagramChecksum(c.Bytes.data(), c.Bytes.size()), sums[i].first) << i;
        // The header checksum is compared only when the bytes can hold the 4-byte checksum field.
        if (c.Bytes.size() >= 4) {
            EXPECT_EQ(HeaderChecksum(c.Bytes.data(), static_cast<int>(c.Bytes.size()), Sock(Parse(c.Host, c.Port))),
                      sums[i].second)
                << i;
        }
    }
}

TEST(PakrelFormat, DataChecksumDoesNotDependOnTheCuts) {
    TBlockChain abc;
    abc.AddBlock("a", 1);
    abc.AddBlock("bc", 2);
    // Cutting "abc" after one byte moves the "bc" block off the word boundary, and the sum must
    // not change.
    EXPECT_EQ(DatagramChecksum(abc), DatagramChecksum("abc", 3));

    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        TString bytes;
        const int size = static_cast<int>(random() % 300);
        const bool ones = round % 10 == 0;  // all-0xff runs test the end-around carry
        for (int i = 0; i < size; ++i) {
            bytes.push_back(ones ? '\xff' : static_cast<char>(random()));
        }
        TBlockChain chain;
        TDatagramChecksum incremental;
        for (int pos = 0; pos < size;) {
            // Block lengths run from 0 to 8, so empty blocks and cuts at every offset within a
            // word occur.
            const int len = std::min<int>(size - pos, static_cast<int>(random() % 9));
            chain.AddBlock(bytes.data() + pos, static_cast<ui64>(len));
            // The incremental checksum receives exactly the same pieces as the chain.
            incremental.Add(bytes.data() + pos, static_cast<size_t>(len));
            pos += len;
        }
        const ui32 whole = DatagramChecksum(bytes.data(), bytes.size());
        EXPECT_EQ(DatagramChecksum(chain), whole) << round;
        EXPECT_EQ(incremental.Value(), whole) << round;
    }
}

TEST(PakrelFormat, AddressText) {
    struct TCase {
        TUdpAddress Address;
        const char* Text;
    };
    TUdpAddress scoped = Parse("fe80::a:bc", 7);
    scoped.ScopeId = 3;
    // IPv6 is written as eight uncompressed groups in brackets with a %scope when set, while
    // IPv4-mapped addresses print as dotted IPv4.
    for (const TCase& c : {TCase{Parse("127.0.0.1", 8080), "127.0.0.1:8080"},
                           TCase{Parse("::1", 443), "[0:0:0:0:0:0:0:1]:443"},
                           TCase{scoped, "[fe80:0:0:0:0:0:a:bc%3]:7"},
                           TCase{Parse("::ffff:10.9.8.7", 0), "10.9.8.7:0"}}) {
        EXPECT_EQ(FormatUdpAddress(c.Address), c.Text);
    }
    EXPECT_TRUE(Parse("10.9.8.7", 1).IsIPv4());
    EXPECT_FALSE(Parse("::1", 1).IsIPv4());
    sockaddr unknown = {};
    unknown.sa_family = AF_UNIX;
    // A family other than IPv4/IPv6 converts to a default-constructed address.
    EXPECT_EQ(FromSockAddr(&unknown), TUdpAddress());
}

TEST(PakrelFormat, LoopbackAddressesAreLocal) {
    NPakrel::NPrivate::SetLocalAddresses({});
    // With an empty table even loopback is not local: membership in the table decides, not the
    // kind of address.
    EXPECT_FALSE(IsLocalAddress(Parse("127.0.0.1", 1)));
    NPakrel::NPrivate::SetLocalAddresses({Parse("127.0.0.1", 0), Parse("::1", 0)});
    EXPECT_TRUE(IsLocalAddress(Parse("127.0.0.1", 1)));
    EXPECT_TRUE(IsLocalAddress(Parse("::1", 9)));
    EXPECT_FALSE(IsLocalAddress(Parse("127.0.0.2", 1)));
    EXPECT_FALSE(IsLocalAddress(Parse("::2", 1)));
}

TEST(PakrelFormat, ChainReaderReadsAcrossBlocksAndZeroesPastTheEnd) {
    TDataPacket packet;
    const i32 length = 5;
    // The chain is built as type byte 7, then the i32 length 5 split into two 2-byte copies, then
    // "hel" by reference and "lo" as a vector. That gives 1 + 4 + 5 bytes before the 300-byte
    // tail.
    packet.AppendCopy("\x07", 1);
    packet.AppendCopy(&length, 2);
    packet.AppendCopy(reinterpret_cast<const char*>(&length) + 2, 2);
    packet.AppendReference("hel", 3);
    packet.AppendVector(TVector<char>{'l', 'o'});
    TString big(300, 'z');
    packet.AppendCopy(big.data(), big.size());  // past the 128 bytes inside the packet
    EXPECT_EQ(packet.GetSize(), 1u + 4 + 5 + 300);

    TBlockChainReader reader(packet.GetChain());
    char type = 0;
    reader.Read(&type, 1);
    EXPECT_EQ(type, 7);
    TString text;
    // The length prefix spans two blocks and the text spans two more, yet "hello" comes back
    // whole.
    ReadBlockChain(reader, text);
    EXPECT_EQ(text, "hello");
    EXPECT_FALSE(reader.Failed);
    TString rest(310, '?');
    // 310 bytes are asked for and only 300 remain, so the read fails and the 10 missing bytes come
    // back as zeros.
    reader.Read(rest.Detach(), 310);
    EXPECT_TRUE(reader.Failed);
    EXPECT_EQ(rest, big + TString(10, '\0'));

    // A negative or forged length allocates nothing beyond the chain.
    for (i32 forged : {-1, 0x7fffffff}) {
        TBlockChain chain;
        chain.AddBlock(&forged, 4);
        TBlockChainReader r(chain);
        TString out("x");
        ReadBlockChain(r, out);
        // A length that is negative, or larger than what the chain holds, leaves out emptied and
        // marks the reader failed.
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(r.Failed);
    }

    char copy[6];
    // Offset 6 skips the type byte, the 4 length bytes and 'h', so 4 bytes give "ello". At offset
    // 308 of 310, only "zz" exists, so the copy fails and the rest is zero.
    EXPECT_TRUE(packet.GetChain().CopyOut(6, copy, 4));
    EXPECT_EQ(TString(copy, 4), "ello");
    EXPECT_FALSE(packet.GetChain().CopyOut(308, copy, 4));
    EXPECT_EQ(TString(copy, 4), TString("zz\0\0", 4));
}
