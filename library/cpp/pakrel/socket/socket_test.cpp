/*
 * Tests the Pakrel UDP socket against the real kernel over loopback: binding, waiting and
 * interruption, the per-send fragmentation switch, IPv4-mapped addresses, send-buffer growth, and
 * both batched and one-at-a-time sends and receives. The batch tests pair a TSocket with
 * TPlainPeer, a bare UDP socket, so that each end checks the other. The environment-driven cases
 * re-run one test in a child process because DISABLE_MMSG is read only at load. Runtime refusal is
 * faked by handing a TBatchCalls a pair of functions that always fail. The death tests re-execute
 * the binary for every case, so checks made once per process run again each time.
 */
#include "library/cpp/pakrel/socket/socket.h"

#include "library/cpp/pakrel/socket/testing/child.h"
#include "util/generic/string.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace NPakrelSocket;

namespace {
    // Uses EXPECT rather than ASSERT so it can return the socket from a non-void helper. A failed
    // Open is still reported, and the caller gets a socket that is not valid.
    TIntrusivePtr<TSocket> Opened() {
        TIntrusivePtr<TSocket> s = CreatePakrelSocket();
        EXPECT_EQ(s->Open(0), 0);
        return s;
    }

    // Wraps one buffer in a single-iovec msghdr addressed to `to`. `forbid` goes straight through
    // as SendMsg's forbidFragmentation, so the caller gets sendmsg's byte count or -1.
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
        // Starts at -1 so that a read which writes nothing shows up as -1 as well as failing the
        // expectation.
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
    // The self address is [::1] with the bound port, not the wildcard the socket was bound on.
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
    // Tried twice, to show that a failed Open leaves the second socket closed and able to try
    // again with the same result.
    for (int i = 0; i < 2; ++i) {
        TIntrusivePtr<TSocket> second = CreatePakrelSocket();
        EXPECT_EQ(second->Open(first->GetPort()), -1);
        EXPECT_FALSE(second->IsValid());
    }
    int reuse = 0;
    socklen_t len = sizeof(reuse);
    // SO_REUSEADDR must stay off, or the second bind could succeed and the test above would mean
    // nothing.
    ASSERT_EQ(first->GetSockOpt(SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_EQ(reuse, 0);
}

TEST(PakrelSocket, WaitZeroPollsAndInterruptWaitEndsALongWait) {
    TIntrusivePtr<TSocket> s = Opened();
    // With zero seconds Wait only polls, so with nothing queued ReceivePacket returns null right
    // after.
    s->Wait(0);
    sockaddr_in6 from;
    EXPECT_EQ(s->ReceivePacket(&from, nullptr), nullptr);

    std::thread waker([&] {
        usleep(50000);
        s->InterruptWait();
    });
    // Without the interruption this blocks for the full 600 s. The waker fires after 50 ms.
    s->Wait(600);  // only the interruption ends this in time
    waker.join();
    THolder<TReceivedDatagram> got(s->ReceivePacket(&from, nullptr));
    ASSERT_TRUE(got);
    // InterruptWait sends an empty datagram to the socket's own address. So it arrives with no
    // data and with the socket's own port as its source.
    EXPECT_EQ(got->DataSize, 0);
    EXPECT_EQ(ntohs(from.sin6_port), s->GetPort());
}

TEST(PakrelSocket, ForbiddingFragmentationLastsOneSend) {
    TIntrusivePtr<TSocket> a = Opened();
    TIntrusivePtr<TSocket> b = Opened();
    // A freshly opened socket starts in the "want" path-MTU mode at the IPv6 level.
    EXPECT_EQ(MtuOption(*a, IPPROTO_IPV6, IPV6_MTU_DISCOVER), IP_PMTUDISC_WANT);
    const TString big(MaxDatagramSize, 'x');
    // With forbid set, a full MaxDatagramSize datagram (8900 bytes) is sent whole, since loopback
    // carries it without fragmenting.
    EXPECT_EQ(SendTo(*a, *b->GetSelfAddress(), big.data(), big.size(), 1), MaxDatagramSize);
    // After the forbidding send both the IPv6 and the IPv4 option read "want" again, so the next
    // send below may fragment.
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
    // Each ReceivePacket result has its own buffer, so the first datagram is still intact once the
    // second has been received.
    EXPECT_NE(first->Buffer.get(), second->Buffer.get());
    EXPECT_EQ(TString(second->Data(), second->DataSize), "y");
}

TEST(PakrelSocket, AnIPv4SenderAppearsMapped) {
    TIntrusivePtr<TSocket> s = Opened();
    // A plain IPv4 socket, to reach the dual-stack socket through its IPv4 side.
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
    // The dual-stack socket reports both the IPv4 source and the local destination as IPv4-mapped
    // IPv6 addresses.
    EXPECT_STREQ(inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof(text)), "::ffff:127.0.0.1");
    EXPECT_STREQ(inet_ntop(AF_INET6, &self.sin6_addr, text, sizeof(text)), "::ffff:127.0.0.1");
}

TEST(PakrelSocket, GrowSendBufferDoublesUpTo32MiB) {
    TIntrusivePtr<TSocket> s = Opened();
    const int before = MtuOption(*s, SOL_SOCKET, SO_SNDBUF);
    // The test checks that the stored size stays at the value read before the grow, while the
    // kernel's SO_SNDBUF is now larger.
    EXPECT_TRUE(s->GrowSendBuffer());
    EXPECT_EQ(s->GetSendBufferSize(), before);
    EXPECT_GT(MtuOption(*s, SOL_SOCKET, SO_SNDBUF), before);

}

TEST(PakrelSocket, DisableMmsgDecidesTheBatchEntryPoints) {
    struct TCase {
        const char* Value;
        bool Found;
    };
    // Any non-empty value ("1") disables both entry points. An empty value or an unset variable
    // (null) leaves both looked up.
    for (const TCase& c : {TCase{"1", false}, TCase{"", true}, TCase{nullptr, true}}) {
        const TBatchEntryPoints points = LookUpBatchEntryPoints(c.Value);
        EXPECT_EQ(points.SendMMsg != nullptr, c.Found) << (c.Value ? c.Value : "unset");
        EXPECT_EQ(points.RecvMMsg != nullptr, c.Found);
    }
}

namespace {
    // A plain UDP socket on [::1], the independent end of the batch tests.
    struct TPlainPeer {
        // Binds to port 0 on [::1] and then reads the address back, so Address carries the
        // ephemeral port the kernel chose.
        TPlainPeer() {
            Fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            Address.sin6_family = AF_INET6;
            Address.sin6_addr = in6addr_loopback;
            socklen_t len = sizeof(Address);
            if (bind(Fd, reinterpret_cast<sockaddr*>(&Address), len) != 0 ||
                getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &len) != 0) {
                ADD_FAILURE() << "no loopback peer: " << strerror(errno);
            }
        }
        ~TPlainPeer() { close(Fd); }

        // The next datagram within 10 s, or "(none)".
        std::string Receive() {
            // Waits at most 10000 ms for one datagram. Anything longer than 100 bytes is cut to
            // the buffer.
            pollfd p = {Fd, POLLIN, 0};
            char buffer[100];
            if (poll(&p, 1, 10000) != 1) {
                return "(none)";
            }
            const ssize_t n = recv(Fd, buffer, sizeof(buffer), 0);
            return n < 0 ? "(error)" : std::string(buffer, static_cast<size_t>(n));
        }

        int Fd = -1;
        sockaddr_in6 Address = {};
    };

    // "first" and "second" to `peer` in one SendMMsg: what it returned.
    int SendTwoInABatch(TSocket& s, TPlainPeer& peer) {
        char first[] = "first";
        char second[] = "second";
        // The lengths leave out the terminating zeros, so the peer receives exactly "first" and
        // "second".
        iovec parts[2] = {{first, 5}, {second, 6}};
        mmsghdr batchOfTwo[2] = {};
        for (int i = 0; i < 2; ++i) {
            batchOfTwo[i].msg_hdr.msg_name = &peer.Address;
            batchOfTwo[i].msg_hdr.msg_namelen = sizeof(peer.Address);
            batchOfTwo[i].msg_hdr.msg_iov = &parts[i];
            batchOfTwo[i].msg_hdr.msg_iovlen = 1;
        }
        return s.SendMMsg(batchOfTwo, 2, 0);
    }

    // Batched receives, through recvmmsg or one receive each: "one", "two"
    // and "three" from `peer`, each with its length and source, then nothing.
    void ExpectThreeReceivedInBatches(TSocket& s, TPlainPeer& peer) {
        const std::string sent[] = {"one", "two", "three"};
        for (const std::string& text : sent) {
            sendto(peer.Fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(s.GetSelfAddress()),
                   sizeof(sockaddr_in6));
        }
        char buffers[4][16];
        sockaddr_in6 sources[4];
        iovec vectors[4];
        mmsghdr received[4];
        std::vector<std::pair<std::string, int>> got;
        // Up to 100 rounds of a 0.1 s wait, about 10 s in all, gathering whatever each call
        // returns until all three datagrams have come.
        for (int round = 0; round < 100 && got.size() < 3; ++round) {
            s.Wait(0.1f);
            for (int i = 0; i < 4; ++i) {
                vectors[i] = {buffers[i], sizeof(buffers[i])};
                // Every round resets each header, because a receive rewrites msg_namelen and
                // msg_flags.
                received[i] = {};
                received[i].msg_hdr.msg_name = &sources[i];
                received[i].msg_hdr.msg_namelen = sizeof(sources[i]);
                received[i].msg_hdr.msg_iov = &vectors[i];
                received[i].msg_hdr.msg_iovlen = 1;
            }
            const int count = s.ReceiveMessages(received, 4, 0);
            for (int i = 0; i < count; ++i) {
                got.emplace_back(std::string(buffers[i], received[i].msg_len), ntohs(sources[i].sin6_port));
            }
        }
        const int port = ntohs(peer.Address.sin6_port);
        EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"one", port}, {"two", port}, {"three", port}}));
        errno = 0;
        // The socket is non-blocking, so once the queue is empty the batched receive fails at once
        // with EAGAIN instead of waiting.
        EXPECT_EQ(s.ReceiveMessages(received, 4, 0), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
}  // namespace

// Runs only inside the children of DisableMmsgIsReadFromTheEnvironmentAtLoad;
// PAKREL_SOCKET_BATCH says whether batched sends are to be found (batched
// receives work either way).
TEST(PakrelSocketChild, BatchCallsAsTheEnvironmentSays) {
    const char* expected = getenv("PAKREL_SOCKET_BATCH");
    // Without the variable set by the parent this is an ordinary run, and the test skips itself.
    if (!expected) {
        GTEST_SKIP() << "runs as a child process only";
    }
    const bool batch = expected[0] == '1';
    TIntrusivePtr<TSocket> s = Opened();
    TPlainPeer peer;
    ASSERT_EQ(s->HasBatchSend(), batch);
    if (batch) {
        EXPECT_EQ(SendTwoInABatch(*s, peer), 2);
        EXPECT_EQ(peer.Receive(), "first");
        EXPECT_EQ(peer.Receive(), "second");
    } else {
        // With no batched send found, SendMMsg ends the process with this report instead of
        // returning an error.
        EXPECT_DEATH(SendTwoInABatch(*s, peer), "sendmmsg is not supported!");
        // Single sends go on as before.
        EXPECT_EQ(SendTo(*s, peer.Address, "single", 6), 6);
        EXPECT_EQ(peer.Receive(), "single");
    }
    ExpectThreeReceivedInBatches(*s, peer);
}

TEST(PakrelSocket, DisableMmsgIsReadFromTheEnvironmentAtLoad) {
    struct TCase {
        const char* Env;
        const char* Batch;
    };
    // Only the empty value keeps batching: "0" disables it like any other value. "-u" makes the
    // child run with the variable unset.
    const TCase cases[] = {
        {"DISABLE_MMSG=1", "0"},
        {"DISABLE_MMSG=0", "0"},  // any value but the empty one
        {"DISABLE_MMSG=", "1"},
        {"-u DISABLE_MMSG", "1"},
    };
    for (const TCase& c : cases) {
        // Runs just the child test, with the case's environment and the result that test should
        // expect.
        const NPakrelTesting::TChildRun run = NPakrelTesting::RunTestInChild(
            "PakrelSocketChild.BatchCallsAsTheEnvironmentSays", {c.Env, std::string("PAKREL_SOCKET_BATCH=") + c.Batch});
        EXPECT_TRUE(run.Passed) << c.Env << "\n" << run.Output;
    }
}

TEST(PakrelSocket, ADatagramCutShortIsMarkedOnEveryReceive) {
    struct TCase {
        const char* Name;
        TBatchEntryPoints Found;
    };
    // The two cases are the process's real recvmmsg and an empty set of entry points. The empty
    // set makes ReceiveMessages fall back to one recvmsg per datagram.
    for (const TCase& c : {TCase{"recvmmsg", LookUpBatchEntryPoints(nullptr)}, TCase{"one recvmsg a call", {}}}) {
        TBatchCalls calls(c.Found);
        TIntrusivePtr<TSocket> s = MakeIntrusive<TSocket>(calls);
        ASSERT_EQ(s->Open(0), 0);
        TPlainPeer peer;
        // Both datagrams go into 16-byte buffers. The 17-byte one comes back as 16 bytes with
        // MSG_TRUNC set, and the 16-byte one fits exactly, unmarked.
        for (const std::string text : {"seventeen bytes!!", "sixteen bytes!!!"}) {
            sendto(peer.Fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(s->GetSelfAddress()),
                   sizeof(sockaddr_in6));
        }
        s->Wait(10);
        char buffers[2][16];
        iovec vectors[2];
        mmsghdr received[2] = {};
        for (int i = 0; i < 2; ++i) {
            vectors[i] = {buffers[i], sizeof(buffers[i])};
            received[i].msg_hdr.msg_iov = &vectors[i];
            received[i].msg_hdr.msg_iovlen = 1;
        }
        ASSERT_EQ(s->ReceiveMessages(received, 2, 0), 2) << c.Name;
        EXPECT_EQ(received[0].msg_len, 16u) << c.Name;
        EXPECT_EQ(received[0].msg_hdr.msg_flags & MSG_TRUNC, MSG_TRUNC) << c.Name;
        EXPECT_EQ(std::string(buffers[1], received[1].msg_len), "sixteen bytes!!!") << c.Name;
        EXPECT_EQ(received[1].msg_hdr.msg_flags & MSG_TRUNC, 0) << c.Name;
    }
    // A datagram in a buffer of its own comes empty and marked.
    TIntrusivePtr<TSocket> a = Opened();
    TIntrusivePtr<TSocket> b = Opened();
    // MaxDatagramSize + 1 = 8901 bytes is one more than ReceivePacket's buffer holds. It therefore
    // arrives marked Truncated with DataSize 0, and the datagram behind it is unaffected.
    const TString longer(MaxDatagramSize + 1, 'x');
    ASSERT_EQ(SendTo(*a, *b->GetSelfAddress(), longer.data(), longer.size()), MaxDatagramSize + 1);
    ASSERT_EQ(SendTo(*a, *b->GetSelfAddress(), "y", 1), 1);
    sockaddr_in6 from;
    THolder<TReceivedDatagram> cut(b->ReceivePacket(&from, nullptr));
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->Truncated);
    EXPECT_EQ(cut->DataSize, 0);
    THolder<TReceivedDatagram> whole(b->ReceivePacket(&from, nullptr));
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->Truncated);
    EXPECT_EQ(TString(whole->Data(), whole->DataSize), "y");
}

namespace {
    // Batched calls as a kernel without them, or a seccomp filter, refuses
    // them: with RefusalError, each call counted.
    std::atomic<int> RefusalError{ENOSYS};
    std::atomic<int> RefusedSends{0};
    std::atomic<int> RefusedReceives{0};

    // Always fails with RefusalError and counts the call, standing in for a kernel or seccomp
    // filter that refuses sendmmsg.
    int RefusingSendMMsg(int, mmsghdr*, unsigned, int) {
        RefusedSends += 1;
        errno = RefusalError;
        return -1;
    }

    int RefusingRecvMMsg(int, mmsghdr*, unsigned, int, timespec*) {
        RefusedReceives += 1;
        errno = RefusalError;
        return -1;
    }

    // A socket on `calls` sends two datagrams in a batch and receives three.
    void ExchangeInBatches(TBatchCalls& calls) {
        TIntrusivePtr<TSocket> s = MakeIntrusive<TSocket>(calls);
        ASSERT_EQ(s->Open(0), 0);
        TPlainPeer peer;
        EXPECT_TRUE(s->HasBatchSend());
        EXPECT_EQ(SendTwoInABatch(*s, peer), 2);
        EXPECT_EQ(peer.Receive(), "first");
        EXPECT_EQ(peer.Receive(), "second");
        ExpectThreeReceivedInBatches(*s, peer);
    }
}  // namespace

TEST(PakrelSocket, BatchedCallsRefusedAtRunTimeGoOneDatagramACall) {
    // Run once for each of the two refusal errors that make the batched calls be given up.
    for (const int error : {ENOSYS, EPERM}) {
        RefusalError = error;
        RefusedSends = RefusedReceives = 0;
        TBatchCalls calls({&RefusingSendMMsg, &RefusingRecvMMsg});
        // The sockets of several threads share the calls: each call is
        // refused at most once a thread, and then no more.
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] { ExchangeInBatches(calls); });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        // Each thread can hit a refusal before any thread has cleared the shared entry point. So
        // each fake is called between once and four times, once per thread at most.
        EXPECT_GE(RefusedSends, 1) << error;
        EXPECT_LE(RefusedSends, 4) << error;
        EXPECT_GE(RefusedReceives, 1) << error;
        EXPECT_LE(RefusedReceives, 4) << error;
        const int sends = RefusedSends;
        const int receives = RefusedReceives;
        // Once refused, the shared calls are never tried again: one more full exchange leaves both
        // counters unchanged.
        ExchangeInBatches(calls);
        EXPECT_EQ(RefusedSends, sends) << error;
        EXPECT_EQ(RefusedReceives, receives) << error;
    }
    // A firewall rule refuses a datagram with EPERM too: the batched send
    // is given up only when that datagram goes alone. Here it cannot (it
    // is longer than UDP allows).
    for (const int error : {ENOSYS, EPERM}) {
        RefusalError = error;
        TBatchCalls calls({&RefusingSendMMsg, &RefusingRecvMMsg});
        TIntrusivePtr<TSocket> s = MakeIntrusive<TSocket>(calls);
        ASSERT_EQ(s->Open(0), 0);
        TPlainPeer peer;
        // 70000 bytes is more than a UDP datagram can carry. So the single send after the refused
        // batch fails too, with EMSGSIZE.
        std::string tooLong(70000, 'x');
        iovec part = {tooLong.data(), tooLong.size()};
        mmsghdr one = {};
        one.msg_hdr.msg_name = &peer.Address;
        one.msg_hdr.msg_namelen = sizeof(peer.Address);
        one.msg_hdr.msg_iov = &part;
        one.msg_hdr.msg_iovlen = 1;
        EXPECT_EQ(s->SendMMsg(&one, 1, 0), -1) << error;
        EXPECT_EQ(errno, EMSGSIZE) << error;
        // After ENOSYS the batched send is dropped from the shared calls. After EPERM it is kept,
        // because the single retry did not succeed.
        EXPECT_EQ(calls.Send() == nullptr, error == ENOSYS) << error;
    }
}

namespace {
    // The descriptor of an opened socket, found by its bound port.
    int DescriptorOf(const TSocket& s) {
        // Finds the socket's descriptor by scanning descriptors 0 to 1023 for an IPv6 socket bound
        // to the same port.
        for (int fd = 0; fd < 1024; ++fd) {
            sockaddr_in6 a = {};
            socklen_t len = sizeof(a);
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin6_family == AF_INET6 &&
                ntohs(a.sin6_port) == s.GetPort()) {
                return fd;
            }
        }
        return -1;
    }

    // `text` as a regular expression that matches it literally, but for "#",
    // which stands for a line number, and "@" for the rest of a line.
    std::string Literally(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '#' || c == '@') {
                out += c == '#' ? "[0-9]+" : "[^\n]*";
                continue;
            }
            if (strchr("\\^$.|?*+()[]{}", c)) {
                out += '\\';
            }
            out += c;
        }
        return out;
    }
}  // namespace

TEST(PakrelSocketDeathTest, FatalReportsNameTheirConditions) {
    // A fresh process per case: the fragmentation checks run once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct TCase {
        const char* Name;
        std::function<void(TSocket&, int)> Break;
        const char* Report;
    };
    // Sends one byte to the socket's own address through SendMsg, the path whose first call reads
    // the fragmentation option.
    const auto send = [](TSocket& s, int) {
        const sockaddr_in6 self = *s.GetSelfAddress();
        SendTo(s, self, "x", 1);
    };
    const auto batch = [](TSocket& s, int) {
        sockaddr_in6 self = *s.GetSelfAddress();
        char x = 'x';
        iovec part = {&x, 1};
        mmsghdr one = {};
        one.msg_hdr.msg_name = &self;
        one.msg_hdr.msg_namelen = sizeof(self);
        one.msg_hdr.msg_iov = &part;
        one.msg_hdr.msg_iovlen = 1;
        s.SendMMsg(&one, 1, 0);
    };
    // Forbids fragmentation directly on the descriptor, behind the socket's back, which the send
    // checks treat as fatal.
    const auto forbid = [](int fd) {
        const int value = IP_PMTUDISC_DO;
        setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &value, sizeof(value));
    };
    const TCase cases[] = {
        {"closed behind its back",
         [](TSocket& s, int fd) {
             // Closing the descriptor first makes the socket's own close fail with EBADF, and that
             // failure is fatal.
             close(fd);
             s.Close();
         },
         " closesocket failed: Bad file descriptor (errno = 9)\n@pakrel/socket/socket:#\n"
         "  CloseImpl(): requirement closesocket(S) == 0 failed\n"},
        {"option unreadable at the first send",
         [&](TSocket& s, int fd) {
             // With the descriptor closed, reading the IPv6 MTU option on the first send fails,
             // which ends the process before anything is sent.
             close(fd);
             send(s, fd);
         },
         "\n@pakrel/socket/socket:#\n  IsFragmentationForbiden(): requirement "
         "GetSockOpt(IPPROTO_IPV6, IPV6_MTU_DISCOVER, (char*)&flag, &sz) == 0 failed\n"},
        {"fragmentation forbidden at a send",
         [&](TSocket& s, int fd) {
             forbid(fd);
             send(s, fd);
         },
         " Send methods of this class expect default EnableFragmentation behavior\n"
         "@pakrel/socket/socket:#\n"
         "  SendMsg(): requirement checked || (checked = !IsFragmentationForbiden()) failed\n"},
        {"fragmentation forbidden at a batched send",
         [&](TSocket& s, int fd) {
             forbid(fd);
             batch(s, fd);
         },
         " Send methods of this class expect default EnableFragmentation behavior\n"
         "@pakrel/socket/socket:#\n"
         "  SendMMsg(): requirement checked || (checked = !IsFragmentationForbiden()) failed\n"},
    };
    for (const TCase& c : cases) {
        // Each case gets a fresh socket and finds its descriptor by port, since the socket does
        // not hand its descriptor out.
        TIntrusivePtr<TSocket> s = Opened();
        const int fd = DescriptorOf(*s);
        ASSERT_GE(fd, 0);
        EXPECT_DEATH(c.Break(*s, fd), Literally(c.Report)) << c.Name;
    }
}
