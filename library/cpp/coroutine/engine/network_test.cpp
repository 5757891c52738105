/*
 * Tests for coroutine I/O and the pollers under it, each run once per poller kind. Every test
 * builds a TContExecutor, creates coroutines that share the test's locals by reference, runs
 * RunScheduler until every coroutine has ended, and then checks what they recorded. The topics are
 * deadlines, cancellation and end of stream, partial vector reads and writes, connecting, many
 * coroutines at once, and poller-level waits on shared, closed and reused descriptor numbers. The
 * last two tests target one poller each: epoll, and select.
 */
#include "library/cpp/coroutine/engine/network.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "library/cpp/coroutine/engine/testing/pollers.h"
#include "util/generic/exception.h"
#include "util/system/testing/clock_gap.h"

using NCoroTesting::TPerPoller;
using TPair = NCoroTesting::TSocketPair;

namespace {
    // Coroutine stack size for most executors here; the ping-pong test passes 16384 instead.
    constexpr ui32 NetworkStackSize = 64 * 1024;


    // Wraps one buffer as a single-part vector. With the default deadline only data, the end of
    // the stream, an error or cancellation ends the call; {0, 0} means end of stream.
    TIoStatus ReadSome(TCont* cont, int fd, void* buf, size_t len, ui64 deadline = TContExecutor::NoDeadline) {
        TIoVectorPart part{buf, len};
        return ContReadVectorD(cont, fd, TIoVector{&part, 1}, deadline);
    }

    // The vector is local, so its advance after a partial write is thrown away; only the returned
    // total tells how far the write got.
    TIoStatus WriteAll(TCont* cont, int fd, const void* buf, size_t len) {
        TIoVectorPart part{buf, len};
        TIoVector vec{&part, 1};
        return ContWriteVectorD(cont, fd, vec);
    }

    // A listening socket on 127.0.0.1 with a port from the kernel.
    TSocketHandle Listen(sockaddr_in* bound, int backlog = 16) {
        // sin_port stays 0 in the value-initialised addr, which is what makes the kernel choose a
        // port; getsockname then writes the chosen address and port into *bound. EXPECT rather
        // than ASSERT, because ASSERT cannot be used in a function that returns a value.
        TSocketHandle sock(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(sock, backlog), 0);
        socklen_t len = sizeof(*bound);
        EXPECT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(bound), &len), 0);
        return sock;
    }

    // ai_addr points into the caller's addr, so that sockaddr must outlive the returned addrinfo;
    // ai_next stays null, so there is exactly one address.
    addrinfo AddrInfoOf(sockaddr_in& addr) {
        addrinfo ai{};
        ai.ai_family = AF_INET;
        ai.ai_socktype = SOCK_STREAM;
        ai.ai_addr = reinterpret_cast<sockaddr*>(&addr);
        ai.ai_addrlen = sizeof(addr);
        return ai;
    }
}  // namespace

// The suite is registered for every poller kind; inside a test GetParam() is the kind, and
// MakePoller() from the fixture builds the executor's poller.
class CoroutineIoTest: public TPerPoller {};
VESKLER_FOR_EACH_POLLER(CoroutineIoTest);

// TReadWait adapts a one-byte coroutine read to ITimedWait, and ExpectWaitLastsItsTime drives it.
// WaitUntil reports true only when the read ended with ETIMEDOUT. Wake's byte makes a pending read
// finish with status 0, so that wait reports false.
TEST_P(CoroutineIoTest, ReadDeadlineLastsItsTimeWhateverTheGapToTheWallClock) {
    // A coroutine's read on an executor of its own, which a byte from the peer wakes.
    class TReadWait: public ITimedWait {
    public:
        explicit TReadWait(EContPoller kind) : Kind_(kind) {}

        bool WaitUntil(ui64 deadline) override {
            // A fresh executor and poller for each wait, built from the kind stored at
            // construction. The socket pair lives in the object, so it stays the same across
            // waits.
            TContExecutor executor(NetworkStackSize, IPollerFace::Construct(Kind_));
            int status = 0;
            executor.Create([&](TCont* cont) {
                char byte;
                status = ReadSome(cont, Pair_.B, &byte, 1, deadline).Status;
            }, "reader");
            // Returns only when the reader coroutine has ended, so WaitUntil blocks for the whole
            // read.
            executor.RunScheduler();
            return status == ETIMEDOUT;
        }

        void Wake() override { EXPECT_EQ(write(Pair_.A, "x", 1), 1); }

    private:
        const EContPoller Kind_;
        TPair Pair_;
    };
    // Repeats the check for every entry of ClockGaps(). Each entry is applied through a scope
    // object for one iteration, and SCOPED_TRACE names it in a failure.
    for (const TClockGap& gap : ClockGaps()) {
        SCOPED_TRACE(gap.Name);
        TClockGapScope scope(gap);
        TReadWait wait(GetParam());
        ExpectWaitLastsItsTime(wait);
    }
}

// Each pair has a ping coroutine that writes and then waits for the echo, and a pong coroutine
// that reads and echoes. 5000 pairs give 10000 coroutines.
TEST_P(CoroutineIoTest, TenThousandCoroutinesPingPong) {
    // The select poller watches descriptors below 1024 only.
    const size_t pairs = GetParam() == EContPoller::Select ? 400 : 5000;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Two descriptors per pair plus 64 spare: 5000 pairs need 10064, 400 pairs need 864, which
    // stays under select's 1024.
    const rlim_t need = pairs * 2 + 64;
    // Raises only the soft limit, and only when the hard limit allows it.
    if (limit.rlim_cur < need && limit.rlim_max >= need) {
        limit.rlim_cur = need;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ASSERT_GE(limit.rlim_cur, need);

    constexpr int Rounds = 5;
    std::vector<TPair> links(pairs);
    std::vector<int> pongs(pairs, 0);
    // A stack of 16384 keeps 10000 coroutines small.
    TContExecutor executor(16384, MakePoller());
    for (size_t i = 0; i < pairs; ++i) {
        // i is captured by value so each coroutine keeps its own pair index; everything else is
        // shared by reference. pongs[i] counts the rounds whose echo came back.
        executor.Create([&, i](TCont* cont) {
            char byte = 'x';
            for (int r = 0; r < Rounds; ++r) {
                ASSERT_EQ(WriteAll(cont, links[i].A, &byte, 1).Status, 0);
                ASSERT_EQ(ReadSome(cont, links[i].A, &byte, 1).Processed, 1u);
                ++pongs[i];
            }
        }, "ping");
        executor.Create([&, i](TCont* cont) {
            char byte;
            for (int r = 0; r < Rounds; ++r) {
                ASSERT_EQ(ReadSome(cont, links[i].B, &byte, 1).Processed, 1u);
                ASSERT_EQ(WriteAll(cont, links[i].B, &byte, 1).Status, 0);
            }
        }, "pong");
    }
    // RunScheduler returns once every ping and pong has ended. The checks then require all 5
    // rounds for every pair and executor.Allocated() back at 0.
    executor.RunScheduler();
    for (int count : pongs) {
        ASSERT_EQ(count, Rounds);
    }
    EXPECT_EQ(executor.Allocated(), 0u);
}

// 4096-byte socket buffers force both sides into many partial transfers. Seed 5 makes the chunk
// sizes (0 to 299 bytes each) and contents repeatable.
TEST_P(CoroutineIoTest, PartialWritesAndReadsOfManyPartsCarryEveryByte) {
    TPair pair;
    const int small = 4096;
    // Only the writer's send buffer and the reader's receive buffer are shrunk, since those are
    // the two the payload passes through.
    setsockopt(pair.A, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(pair.B, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // 3000 parts: more than one writev can take; sizes vary, some are empty.
    std::mt19937 rng(5);
    std::string payload;
    std::vector<std::string> chunks(3000);
    for (std::string& chunk : chunks) {
        chunk.assign(rng() % 300, '\0');
        for (char& c : chunk) {
            c = static_cast<char>(rng());
        }
        payload += chunk;
    }
    std::vector<TIoVectorPart> parts;
    for (const std::string& chunk : chunks) {
        parts.push_back(TIoVectorPart{chunk.data(), chunk.size()});
    }
    TContExecutor executor(NetworkStackSize, MakePoller());
    TIoStatus written;
    std::string received;
    size_t maxPerRead = 0;
    executor.Create([&](TCont* cont) {
        TIoVector vec{parts.data(), parts.size()};
        written = ContWriteVectorD(cont, pair.A, vec);
        // A complete write leaves the vector advanced past every part, so Count is 0.
        EXPECT_EQ(vec.Count, 0u);
        // Closing the write half is how the reader learns the payload is complete: its next read
        // returns {0, 0}.
        shutdown(pair.A, SHUT_WR);
    }, "writer");
    executor.Create([&](TCont* cont) {
        // 2000 one-byte parts: one readv fills at most 1024 of them.
        std::vector<char> bytes(2000);
        std::vector<TIoVectorPart> in;
        for (char& b : bytes) {
            in.push_back(TIoVectorPart{&b, 1});
        }
        for (;;) {
            const TIoStatus st = ContReadVectorD(cont, pair.B, TIoVector{in.data(), in.size()}, TContExecutor::NoDeadline);
            ASSERT_EQ(st.Status, 0);
            if (st.Processed == 0) {
                break;  // the writer shut down its half
            }
            maxPerRead = std::max<size_t>(maxPerRead, st.Processed);
            received.append(bytes.data(), st.Processed);
        }
    }, "reader");
    executor.RunScheduler();
    EXPECT_EQ(written.Status, 0);
    EXPECT_EQ(written.Processed, payload.size());
    EXPECT_EQ(received, payload);
    EXPECT_LE(maxPerRead, MaxIoParts);
}

// A 1 MiB first part cannot fit into a 4096-byte send buffer with no reader, so the write takes
// part of it and then waits. Cancellation ends the wait, and the vector must then point inside the
// first part. For example, if 300000 bytes went out, Buf is big.data() + 300000, Len is 748576,
// and the tail part is untouched (Count stays 2).
TEST_P(CoroutineIoTest, WriteAdvancesTheVectorPastWhatWasTaken) {
    TPair pair;
    const int small = 4096;
    setsockopt(pair.A, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    TContExecutor executor(NetworkStackSize, MakePoller());
    std::string big(1 << 20, 'a');
    std::string tail = "0123456789";
    TIoVectorPart parts[2] = {{big.data(), big.size()}, {tail.data(), tail.size()}};
    TIoVector vec{parts, 2};
    TCont* writer = executor.Create([&](TCont* cont) {
        // Blocks part-way: the reader never reads, so cancellation stops it.
        const TIoStatus st = ContWriteVectorD(cont, pair.A, vec);
        EXPECT_EQ(st.Status, ECANCELED);
        EXPECT_GT(st.Processed, 0u);
        EXPECT_LT(st.Processed, big.size());
        ASSERT_EQ(vec.Count, 2u);
        EXPECT_EQ(vec.Parts->Buf, big.data() + st.Processed);
        EXPECT_EQ(vec.Parts->Len, big.size() - st.Processed);
    }, "writer");
    executor.Create([&](TCont* cont) {
        // Gives the writer time on the executor clock to fill the buffer and start waiting before
        // the cancel.
        cont->SleepUntil(cont->Executor()->Now() + 2000);
        writer->Cancel();
    }, "canceller");
    executor.RunScheduler();
}

// The first coroutine checks time-outs and end of stream. The executor is then reused for a second
// run, which checks cancellation.
TEST_P(CoroutineIoTest, DeadlinesCancellationAndEndOfStream) {
    TPair pair;
    TContExecutor executor(NetworkStackSize, MakePoller());
    std::vector<int> statuses;
    executor.Create([&](TCont* cont) {
        char buf[8];
        // A deadline in the past with no data: time-out after one round.
        statuses.push_back(ReadSome(cont, pair.B, buf, sizeof(buf), 0).Status);
        // 1000 µs with nothing written also ends in ETIMEDOUT.
        statuses.push_back(ContPollD(cont, pair.B, 1000));
        // The peer closes: the end of the stream is a read of 0 bytes.
        pair.A.Close();
        const TIoStatus end = ReadSome(cont, pair.B, buf, sizeof(buf));
        statuses.push_back(end.Status);
        statuses.push_back(static_cast<int>(end.Processed));
    }, "reader");
    executor.RunScheduler();
    EXPECT_EQ(statuses, (std::vector<int>{ETIMEDOUT, ETIMEDOUT, 0, 0}));

    TPair other;
    TCont* waiter = executor.Create([&](TCont* cont) {
        char buf[8];
        // assign resets the shared vector for the second run. The waiter blocks here until the
        // canceller cancels it.
        statuses.assign(1, ReadSome(cont, other.B, buf, sizeof(buf)).Status);
        // Cancelled: a call that would block returns at once, registering nothing.
        statuses.push_back(ReadSome(cont, other.B, buf, sizeof(buf)).Status);
        statuses.push_back(ContPollD(cont, other.B, 1000000));
    }, "waiter");
    executor.Create([&](TCont* cont) {
        // Yields first, so the waiter is already blocked in its read when Cancel arrives.
        cont->Yield();
        waiter->Cancel();
    }, "canceller");
    executor.RunScheduler();
    EXPECT_EQ(statuses, (std::vector<int>{ECANCELED, ECANCELED, ECANCELED}));
    EXPECT_THROW(CheckIOStatus(ECANCELED), TSystemError);
    EXPECT_NO_THROW(CheckIOStatus(0));
}

// Each case makes a first read wait and come back with one byte. It then changes what sits behind
// the descriptor number and reads again. Data already there must be returned even when the
// deadline has passed or the coroutine is cancelled. A status appears only when nothing can be
// read.
TEST_P(CoroutineIoTest, ReadAfterOneThatEmptiedTheDescriptorSeesWhatCameSince) {
    // The first read waits for its data and comes back short; the next one
    // may then wait before reading, which must not change its result.
    enum class EReuse { No, ByAPair, ByAFile };  // what takes the number before the second read
    struct TCase {
        const char* Name;
        const char* Sent;  // what the second read can find
        bool Cancel;
        EReuse Reuse;
        ui64 Deadline;
        int Status;
    };
    const TCase cases[] = {
        {"data, no deadline", "yz", false, EReuse::No, TContExecutor::NoDeadline, 0},
        {"data, past deadline", "yz", false, EReuse::No, 0, 0},
        {"data, cancelled", "yz", true, EReuse::No, TContExecutor::NoDeadline, 0},
        {"data on a number taken by a new pair", "yz", false, EReuse::ByAPair, 0, 0},
        {"data on a number taken by a file", "yz", false, EReuse::ByAFile, TContExecutor::NoDeadline, 0},
        {"nothing, past deadline", "", false, EReuse::No, 0, ETIMEDOUT},
        {"nothing, cancelled", "", true, EReuse::No, TContExecutor::NoDeadline, ECANCELED},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Held through a unique_ptr so that the ByAPair case can destroy the pair and create a new
        // one in its place.
        auto pair = std::make_unique<TPair>();
        TContExecutor executor(NetworkStackSize, MakePoller());
        TIoStatus first;
        TIoStatus second;
        std::string data;
        executor.Create([&](TCont* cont) {
            // Created from inside the reader, so the writer runs only after the reader has blocked
            // on the empty descriptor. This makes the first read wait.
            cont->Executor()->Create([&](TCont*) { ASSERT_EQ(write(pair->A, "x", 1), 1); }, "writer");
            char buf[8];
            first = ReadSome(cont, pair->B, buf, sizeof(buf));
            const ssize_t sent = static_cast<ssize_t>(strlen(c.Sent));
            if (c.Reuse == EReuse::ByAFile) {
                // The memfd gets the bytes and is rewound to offset 0. dup2 then puts it on B's
                // number, so the second read finds file data there. The spare memfd number is
                // closed afterwards.
                const int file = memfd_create("data", 0);
                ASSERT_GE(file, 0);
                ASSERT_EQ(write(file, c.Sent, sent), sent);
                ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
                ASSERT_EQ(dup2(file, pair->B), static_cast<int>(pair->B));
                close(file);
            } else {
                if (c.Reuse == EReuse::ByAPair) {
                    const int number = pair->B;
                    // Closes both ends so B's number is free. The new pair is asserted to take
                    // that same number.
                    pair.reset();
                    pair = std::make_unique<TPair>();
                    ASSERT_EQ(static_cast<int>(pair->B), number);
                }
                ASSERT_EQ(write(pair->A, c.Sent, sent), sent);
            }
            if (c.Cancel) {
                // Cancels the reader itself right before the second read, so that read starts
                // already cancelled.
                cont->Cancel();
            }
            second = ReadSome(cont, pair->B, buf, sizeof(buf), c.Deadline);
            // On ETIMEDOUT or ECANCELED, Processed is 0 and data stays empty. This matches the
            // cases whose Sent is "".
            data.assign(buf, second.Processed);
        }, "reader");
        executor.RunScheduler();
        EXPECT_EQ(first.Processed, 1u);
        EXPECT_EQ(second.Status, c.Status);
        EXPECT_EQ(data, c.Sent);
    }
}

// TContIO::Read may return fewer bytes than asked, so both sides loop until they have the whole
// message. "a" yields first so "b" is already waiting in its read when "hello" is written.
TEST_P(CoroutineIoTest, ReaderAndWriterShareADescriptor) {
    TPair pair;
    TContExecutor executor(NetworkStackSize, MakePoller());
    std::string got;
    // A fills B's direction while B reads; both wait on their own ends at once.
    executor.Create([&](TCont* cont) {
        TContIO io(pair.B, cont);
        char buf[64];
        while (got.size() < 5) {
            const size_t n = io.Read(buf, sizeof(buf));
            got.append(buf, n);
        }
        io.Write("pong", 4);
    }, "b");
    executor.Create([&](TCont* cont) {
        TContIO io(pair.A, cont);
        cont->Yield();
        io.Write("hello", 5);
        char buf[4];
        size_t have = 0;
        while (have < 4) {
            have += io.Read(buf + have, 4 - have);
        }
        EXPECT_EQ(std::string(buf, 4), "pong");
    }, "a");
    executor.RunScheduler();
    EXPECT_EQ(got, "hello");
}

// The busy coroutine never sleeps, so the run queue is never empty. The reader can only finish if
// the scheduler checks descriptors between yields. The 2 s limit ends the test rather than hanging
// it if it never does.
TEST_P(CoroutineIoTest, BusyCoroutinesDoNotStarveDescriptorWaits) {
    TPair pair;
    TContExecutor executor(NetworkStackSize, MakePoller());
    bool readerDone = false;
    int yieldsAfterWrite = 0;
    executor.Create([&](TCont* cont) {
        char byte;
        EXPECT_EQ(ReadSome(cont, pair.B, &byte, 1).Processed, 1u);
        readerDone = true;
    }, "reader");
    executor.Create([&](TCont* cont) {
        cont->Yield();  // the reader waits by now
        ASSERT_EQ(write(pair.A, "x", 1), 1);
        const ui64 giveUp = cont->Executor()->Now() + 2000000;
        // Never idle: the scheduler must still look at the descriptors.
        while (!readerDone && cont->Executor()->Now() < giveUp) {
            ++yieldsAfterWrite;
            cont->Yield();
        }
    }, "busy");
    executor.RunScheduler();
    EXPECT_TRUE(readerDone);
    // At least one yield after the write shows that the busy coroutine really was running while
    // the reader's data was pending.
    EXPECT_GT(yieldsAfterWrite, 0);
}

// A port that was listened on and released gives ECONNREFUSED, and the holder must keep its old
// socket. A connect to the live listener must replace that socket, close it, and carry a byte end
// to end.
TEST_P(CoroutineIoTest, ConnectToAClosedAndToAListeningPort) {
    sockaddr_in bound{};
    TSocketHandle listener = Listen(&bound);
    sockaddr_in closed = bound;
    {
        // A port that was just given up is closed.
        sockaddr_in other{};
        // gone is closed at the end of this block, so the port copied into closed no longer has a
        // listener.
        TSocketHandle gone = Listen(&other);
        closed = other;
    }
    TContExecutor executor(NetworkStackSize, MakePoller());
    executor.Create([&](TCont* cont) {
        int before[2];
        // The holder starts with a real descriptor from a socket pair, so the test can see whether
        // it is kept or closed.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, before), 0);
        close(before[1]);
        TSocketHandle holder(before[0]);
        addrinfo refused = AddrInfoOf(closed);
        EXPECT_EQ(ContConnectD(cont, holder, refused, TContExecutor::NoDeadline), ECONNREFUSED);
        EXPECT_EQ(holder.Get(), before[0]);  // unchanged

        addrinfo good = AddrInfoOf(bound);
        EXPECT_EQ(ContConnectD(cont, holder, good, cont->Executor()->Now() + 2000000), 0);
        EXPECT_NE(holder.Get(), -1);
        EXPECT_EQ(fcntl(before[0], F_GETFD), -1);  // the old socket was closed
        // The handshake has already completed, so accept on this listener returns the connection.
        TSocketHandle accepted(accept(listener, nullptr, nullptr));
        EXPECT_NE(accepted.Get(), -1);
        EXPECT_EQ(write(holder, "z", 1), 1);
        char byte = 0;
        EXPECT_EQ(read(accepted, &byte, 1), 1);
        EXPECT_EQ(byte, 'z');
    }, "connector");
    executor.RunScheduler();
}

// Connects with a 100000 µs deadline each, for up to 8 attempts, until one times out. Successful
// connections stay in queued so they keep occupying the listener's queue. Exactly one time-out is
// expected, because the loop stops at the first.
TEST_P(CoroutineIoTest, ConnectDeadlinePassesWhileTheListenerIsFull) {
    // With a backlog of 0 the kernel drops further handshakes once one
    // connection waits to be accepted, so later connects stay in progress.
    sockaddr_in bound{};
    TSocketHandle listener = Listen(&bound, 0);
    TContExecutor executor(NetworkStackSize, MakePoller());
    int timedOut = 0;
    executor.Create([&](TCont* cont) {
        std::vector<TSocketHandle> queued;
        addrinfo ai = AddrInfoOf(bound);
        for (int attempt = 0; attempt < 8 && !timedOut; ++attempt) {
            TSocketHandle holder;
            const int status = ContConnectD(cont, holder, ai, DeadlineAfter(cont->Executor()->Now(), 100000));
            if (status == ETIMEDOUT) {
                EXPECT_TRUE(holder.Closed());  // the half-made socket is not handed out
                ++timedOut;
            } else {
                ASSERT_EQ(status, 0);
                queued.push_back(std::move(holder));
            }
        }
    }, "connector");
    executor.RunScheduler();
    EXPECT_EQ(timedOut, 1);
}

// For each case, the client is connected and the peer accepted. A second coroutine then blocks:
// either writing 8 MiB, more than the socket buffers take, or reading 3 bytes. After 20000 µs the
// peer closes, plainly or with a reset.
TEST_P(CoroutineIoTest, PeerFailuresEndTheIoLoopsWithAStatus) {
    // Each call either moves bytes, waits, or returns: a peer that vanishes or
    // resets mid-transfer gives a status, never a loop without progress.
    struct TCase {
        const char* Name;
        bool Reset;   // an abortive close (RST) instead of a plain one
        bool Writer;  // the blocked call is a write, else a read
    };
    const TCase cases[] = {
        {"closed under a blocked write", false, true},
        {"reset under a blocked write", true, true},
        {"reset under a blocked read", true, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        sockaddr_in bound{};
        TSocketHandle listener = Listen(&bound);
        TContExecutor executor(NetworkStackSize, MakePoller());
        // Status -1 is not among the allowed results, so a blocked call that never returned fails
        // the check.
        TIoStatus result{0, -1};
        TSocketHandle client;  // outlives both coroutines
        executor.Create([&](TCont* cont) {
            const ui64 deadline = DeadlineAfter(cont->Executor()->Now(), 2000000);
            ASSERT_EQ(ContConnectD(cont, client, AddrInfoOf(bound), deadline), 0);
            TSocketHandle peer(accept(listener, nullptr, nullptr));
            ASSERT_FALSE(peer.Closed());
            // The blocked coroutine is created from inside the peer coroutine. The peer's sleep
            // that follows gives it time to start waiting before the close.
            cont->Executor()->Create([&](TCont* other) {
                if (c.Writer) {
                    std::string big(8 << 20, 'w');
                    TIoVectorPart part{big.data(), big.size()};
                    TIoVector vec{&part, 1};
                    result = ContWriteVectorD(other, client, vec);
                } else {
                    char buf[3];
                    result = ReadSome(other, client, buf, sizeof(buf));
                }
            }, "blocked");
            cont->SleepUntil(DeadlineAfter(cont->Executor()->Now(), 20000));
            if (c.Reset) {
                // SO_LINGER with a zero timeout makes close send a reset.
                const linger abortive{1, 0};
                setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
            }
            peer.Close();
        }, "peer");
        executor.RunScheduler();
        // The poller's error condition (EIO) or the socket's own error; a read may
        // also just see the end of the stream.
        const std::vector<int> allowed = c.Writer ? std::vector<int>{EIO, EPIPE, ECONNRESET}
                                                  : std::vector<int>{EIO, ECONNRESET, 0};
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), result.Status), allowed.end()) << result.Status;
        if (!c.Writer) {
            EXPECT_EQ(result.Processed, 0u);
        }
        // Both coroutines must have ended and been freed, so neither one is left looping or
        // waiting.
        EXPECT_EQ(executor.Allocated(), 0u);
    }
}

namespace {
    // Registers a raw TFdEvent for `what` (PollRead or PollWrite) with a deadline `timeout` after
    // now. It returns the status of the executor's wait, without any read or write.
    int WaitFor(TCont* cont, int fd, ui16 what, ui64 timeout) {
        TFdEvent event(cont, fd, what, DeadlineAfter(cont->Executor()->Now(), timeout));
        return cont->Executor()->WaitIoEvent(&event);
    }

    // Sleeps in 1 ms steps until `done` holds, for at most 5 s.
    template <class F>
    void SleepUntilTrue(TCont* cont, F&& done) {
        // 5000 steps of 1000 µs give the 5 s limit. It returns either way, so callers check their
        // condition afterwards.
        for (int i = 0; i < 5000 && !done(); ++i) {
            cont->SleepUntil(cont->Executor()->Now() + 1000);
        }
    }

    // Counts how often the executor enters its poller; a poller that keeps returning at once shows
    // up as a high count.
    class TPollCount: public IPollHook {
    public:
        void OnPollEnter() override { ++Count; }
        void OnPollLeave() override {}

        size_t Count = 0;
    };
}  // namespace

// Several waits with different directions and deadlines share B's number. The test checks that
// each wakes only for its own event or time-out, in the expected order.
TEST_P(CoroutineIoTest, WaitsOnOneDescriptorGetTheirOwnEventsWhileOthersComeAndGo) {
    TPair pair;
    // B cannot be written to until A drains it.
    while (write(pair.B, std::string(4096, 'f').data(), 4096) > 0) {
    }
    TContExecutor executor(NetworkStackSize, MakePoller());
    std::vector<std::string> order;
    int shortWriter = -1, reader = -1, reader2 = -1, writer = -1;
    executor.Create([&](TCont* cont) {
        // Times out after 20000 µs because B stays full, while the reader's wait on the same
        // number continues.
        shortWriter = WaitFor(cont, pair.B, PollWrite, 20000);
        order.push_back("short writer");
    }, "short writer");
    executor.Create([&](TCont* cont) {
        reader = WaitFor(cont, pair.B, PollRead, 5000000);
        order.push_back("reader");
        char byte;
        EXPECT_EQ(read(pair.B, &byte, 1), 1);
        // Read and write interest again on the same descriptor.
        cont->Executor()->Create([&](TCont* c) {
            writer = WaitFor(c, pair.B, PollWrite, 5000000);
            order.push_back("writer");
        }, "writer");
        reader2 = WaitFor(cont, pair.B, PollRead, 5000000);
        order.push_back("reader 2");
        EXPECT_EQ(read(pair.B, &byte, 1), 1);
    }, "reader");
    executor.Create([&](TCont* cont) {
        // The reading wait outlives the writing one that times out.
        SleepUntilTrue(cont, [&] { return shortWriter != -1; });
        ASSERT_EQ(write(pair.A, "x", 1), 1);
        SleepUntilTrue(cont, [&] { return reader != -1; });
        cont->SleepUntil(cont->Executor()->Now() + 5000);  // both wait by now
        // Readable: only the second reader wakes; the writer still waits.
        ASSERT_EQ(write(pair.A, "y", 1), 1);
        SleepUntilTrue(cont, [&] { return reader2 != -1; });
        EXPECT_EQ(writer, -1);
        char buf[4096];
        // Draining A frees space in B's direction; that is what wakes the writer last.
        while (read(pair.A, buf, sizeof(buf)) > 0) {
        }
    }, "driver");
    executor.RunScheduler();
    EXPECT_EQ((std::vector<int>{shortWriter, reader, reader2, writer}), (std::vector<int>{ETIMEDOUT, 0, 0, 0}));
    EXPECT_EQ(order, (std::vector<std::string>{"short writer", "reader", "reader 2", "writer"}));
}

// The wait state left for one descriptor number, after both a woken wait and a timed-out one, must
// not affect a new socket that takes the same number.
TEST_P(CoroutineIoTest, ClosedAndReusedDescriptorNumberIsWatchedAgain) {
    auto first = std::make_unique<TPair>();
    const int number = first->B;
    TContExecutor executor(NetworkStackSize, MakePoller());
    std::vector<int> statuses;
    executor.Create([&](TCont* cont) {
        // One wait woken by its event, one that times out and leaves nothing pending.
        ASSERT_EQ(write(first->A, "x", 1), 1);
        statuses.push_back(ContPollD(cont, first->B, 5000000));
        char byte;
        ASSERT_EQ(read(first->B, &byte, 1), 1);
        statuses.push_back(ContPollD(cont, first->B, 1000));
        first.reset();
        TPair second;
        ASSERT_EQ(static_cast<int>(second.B), number);
        // Already readable when the wait starts.
        ASSERT_EQ(write(second.A, "y", 1), 1);
        // Data is already there before the wait is registered, so the wait must report it.
        statuses.push_back(ContPollD(cont, second.B, 5000000));
        ASSERT_EQ(read(second.B, &byte, 1), 1);
        // Readable later, while the wait is pending.
        cont->Executor()->Create([&](TCont* c) {
            c->SleepUntil(c->Executor()->Now() + 2000);
            ASSERT_EQ(write(second.A, "z", 1), 1);
        }, "writer");
        statuses.push_back(ContPollD(cont, second.B, 5000000));
    }, "reuser");
    executor.RunScheduler();
    EXPECT_EQ(statuses, (std::vector<int>{0, ETIMEDOUT, 0, 0}));
}

TEST_P(CoroutineIoTest, DescriptorClosedWhileDuplicatedDoesNotKeepThePollerBusy) {
    TPair pair;
    TPollCount polls;
    // The fourth argument installs the poll hook, so polls.Count sees every poller entry.
    TContExecutor executor(NetworkStackSize, MakePoller(), nullptr, &polls);
    int duplicate = -1;
    executor.Create([&](TCont* cont) {
        // This timed-out wait puts the number through the poller before it is duplicated and
        // closed.
        EXPECT_EQ(ContPollD(cont, pair.B, 1000), ETIMEDOUT);
        // The file outlives the number, and its peer hangs up: it stays
        // ready for good.
        duplicate = dup(pair.B);
        ASSERT_GE(duplicate, 0);
        pair.B.Close();
        pair.A.Close();
        // Resets the count so that only the polls during the 50 ms sleep are counted.
        polls.Count = 0;
        cont->SleepUntil(cont->Executor()->Now() + 50000);
    }, "closer");
    executor.RunScheduler();
    // The duplicate stays open until the scheduler has ended, so the file behind the closed number
    // remains ready for the whole sleep.
    close(duplicate);
    // A sleep of 50 ms takes a few polls, not one per turn of a busy loop.
    EXPECT_LE(polls.Count, 20u);
}

// Epoll only. A read wait and a write wait are pending on B when its number is closed, while a
// duplicate keeps the file open. Draining A makes that file writable.
TEST(EpollCoroutineIo, WaitLeftOnAClosedNumberWakesWithAnError) {
    TPair pair;
    // Fills B's direction as in the test above, so the write wait cannot be satisfied until the
    // closer drains A.
    while (write(pair.B, std::string(4096, 'f').data(), 4096) > 0) {
    }
    TContExecutor executor(NetworkStackSize, IPollerFace::Construct(EContPoller::Epoll));
    int reader = -1, writer = -1;
    int duplicate = -1;
    executor.Create([&](TCont* cont) { reader = WaitFor(cont, pair.B, PollRead, 5000000); }, "reader");
    executor.Create([&](TCont* cont) { writer = WaitFor(cont, pair.B, PollWrite, 5000000); }, "writer");
    executor.Create([&](TCont* cont) {
        cont->Yield();  // both wait by now
        // Closed under its waits, the file kept alive by a duplicate: the
        // writer's event still comes, and the reader cannot be watched any more.
        duplicate = dup(pair.B);
        ASSERT_GE(duplicate, 0);
        pair.B.Close();
        char buf[4096];
        while (read(pair.A, buf, sizeof(buf)) > 0) {
        }
    }, "closer");
    executor.RunScheduler();
    close(duplicate);
    // The write wait ends with 0 once A is drained; the read wait ends with EBADF.
    EXPECT_EQ(writer, 0);
    EXPECT_EQ(reader, EBADF);
}

// Select only. A registration the poller refuses must throw, and must leave no queued change
// behind that would break the next wait.
TEST(SelectCoroutineIo, RegistrationFailureLeavesNothingBehind) {
    TPair pair;
    // A descriptor above the select sets' size must be refused, not written past them.
    const int high = fcntl(pair.B, F_DUPFD, FD_SETSIZE + 10);
    ASSERT_GE(high, FD_SETSIZE);
    TSocketHandle highHolder(high);
    TContExecutor executor(NetworkStackSize, IPollerFace::Construct(EContPoller::Select));
    bool threw = false;
    executor.Create([&](TCont* cont) {
        try {
            ContPollD(cont, high, 1000);
        } catch (const kexception& exc) {
            // threw is set only when the message comes from the select poller's range check, not
            // from some other kexception.
            threw = std::string(exc.what()).find("select poller can not watch descriptor") != std::string::npos;
        }
        // The executor still works.
        EXPECT_EQ(ContPollD(cont, pair.B, 1000), ETIMEDOUT);
    }, "high");
    executor.RunScheduler();
    EXPECT_TRUE(threw);
}
