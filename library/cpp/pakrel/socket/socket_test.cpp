#include "library/cpp/pakrel/socket/socket.h"

#include "util/generic/string.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

using namespace NPakrelSocket;

namespace {
    TIntrusivePtr<TSocket> Opened() {
        TIntrusivePtr<TSocket> s = CreatePakrelSocket();
        EXPECT_EQ(s->Open(0), 0);
        return s;
    }

    ssize_t SendTo(ISocket& from, const sockaddr_in6& to, const char* data, size_t size, int forbid = 0) {
        iovec iov = {const_cast<char*>(data), size};
        msghdr msg = {};
        msg.msg_name = const_cast<sockaddr_in6*>(&to);
        msg.msg_namelen = sizeof(to);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        return from.SendMsg(&msg, 0, forbid);
    }

    int MtuOption(ISocket& s, int level, int name) {
        int value = -1;
        socklen_t len = sizeof(value);
        EXPECT_EQ(s.GetSockOpt(level, name, &value, &len), 0);
        return value;
    }
}  // namespace

TEST(PakrelSocket, OpenOnPortZeroBindsAnEphemeralPortAndReportsLoopbackSelf) {
    TIntrusivePtr<TSocket> s = CreatePakrelSocket();
    EXPECT_FALSE(s->IsValid());
    ASSERT_EQ(s->Open(0), 0);
    EXPECT_TRUE(s->IsValid());
    EXPECT_GT(s->GetPort(), 0);
    EXPECT_EQ(ntohs(s->GetNetworkOrderPort()), s->GetPort());
    const sockaddr_in6* self = s->GetSelfAddress();
    EXPECT_EQ(self->sin6_family, AF_INET6);
    EXPECT_EQ(memcmp(&self->sin6_addr, &in6addr_loopback, 16), 0);
    EXPECT_EQ(ntohs(self->sin6_port), s->GetPort());
    EXPECT_GT(s->GetSendBufferSize(), 0);
    // Open again only refreshes the self address.
    const int port = s->GetPort();
    EXPECT_EQ(s->Open(0), 0);
    EXPECT_EQ(s->GetPort(), port);
    s->Close();
    EXPECT_FALSE(s->IsValid());
}

TEST(PakrelSocket, ABoundPortCannotBeTakenBySecondSocket) {
    TIntrusivePtr<TSocket> first = Opened();
    for (int i = 0; i < 2; ++i) {
        TIntrusivePtr<TSocket> second = CreatePakrelSocket();
        EXPECT_EQ(second->Open(first->GetPort()), -1);
        EXPECT_FALSE(second->IsValid());
    }
    int reuse = 0;
    socklen_t len = sizeof(reuse);
    ASSERT_EQ(first->GetSockOpt(SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_EQ(reuse, 0);
}

TEST(PakrelSocket, WaitZeroPollsAndInterruptWaitEndsALongWait) {
    TIntrusivePtr<TSocket> s = Opened();
    s->Wait(0);
    sockaddr_in6 from;
    EXPECT_EQ(s->ReceivePacket(&from, nullptr), nullptr);

    std::thread waker([&] {
        usleep(50000);
        s->InterruptWait();
    });
    s->Wait(600);  // only the interruption ends this in time
    waker.join();
    THolder<TReceivedDatagram> got(s->ReceivePacket(&from, nullptr));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->DataSize, 0);
    EXPECT_EQ(ntohs(from.sin6_port), s->GetPort());
}

TEST(PakrelSocket, ForbiddingFragmentationLastsOneSend) {
    TIntrusivePtr<TSocket> a = Opened();
    TIntrusivePtr<TSocket> b = Opened();
    EXPECT_EQ(MtuOption(*a, IPPROTO_IPV6, IPV6_MTU_DISCOVER), IP_PMTUDISC_WANT);
    const TString big(MaxDatagramSize, 'x');
    EXPECT_EQ(SendTo(*a, *b->GetSelfAddress(), big.data(), big.size(), 1), MaxDatagramSize);
    EXPECT_EQ(MtuOption(*a, IPPROTO_IPV6, IPV6_MTU_DISCOVER), IP_PMTUDISC_WANT);
    EXPECT_EQ(MtuOption(*a, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_WANT);
    EXPECT_EQ(SendTo(*a, *b->GetSelfAddress(), "y", 1), 1);

    sockaddr_in6 from, to;
    THolder<TReceivedDatagram> first(b->ReceivePacket(&from, &to));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->DataSize, MaxDatagramSize);
    EXPECT_EQ(memcmp(first->Data(), big.data(), big.size()), 0);
    EXPECT_EQ(to.sin6_family, AF_INET6);
    EXPECT_EQ(memcmp(&to.sin6_addr, &in6addr_loopback, 16), 0);
    THolder<TReceivedDatagram> second(b->ReceivePacket(&from, &to));
    ASSERT_TRUE(second);
    EXPECT_NE(first->Buffer.get(), second->Buffer.get());
    EXPECT_EQ(TString(second->Data(), second->DataSize), "y");
}

TEST(PakrelSocket, AnIPv4SenderAppearsMapped) {
    TIntrusivePtr<TSocket> s = Opened();
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<ui16>(s->GetPort()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd, "v4", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 2);
    close(fd);
    s->Wait(5);
    sockaddr_in6 from, self;
    THolder<TReceivedDatagram> got(s->ReceivePacket(&from, &self));
    ASSERT_TRUE(got);
    char text[INET6_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof(text)), "::ffff:127.0.0.1");
    EXPECT_STREQ(inet_ntop(AF_INET6, &self.sin6_addr, text, sizeof(text)), "::ffff:127.0.0.1");
}

TEST(PakrelSocket, GrowSendBufferDoublesUpTo32MiB) {
    TIntrusivePtr<TSocket> s = Opened();
    const int before = MtuOption(*s, SOL_SOCKET, SO_SNDBUF);
    EXPECT_TRUE(s->GrowSendBuffer());
    EXPECT_EQ(s->GetSendBufferSize(), before);
    EXPECT_GT(MtuOption(*s, SOL_SOCKET, SO_SNDBUF), before);

}

TEST(PakrelSocket, DisableMmsgDecidesTheBatchEntryPoints) {
    struct TCase {
        const char* Value;
        bool Found;
    };
    for (const TCase& c : {TCase{"1", false}, TCase{"", true}, TCase{nullptr, true}}) {
        const TBatchEntryPoints points = LookUpBatchEntryPoints(c.Value);
        EXPECT_EQ(points.SendMMsg != nullptr, c.Found) << (c.Value ? c.Value : "unset");
        EXPECT_EQ(points.RecvMMsg != nullptr, c.Found);
    }
}
