// Same-host transfers with a shared-memory segment between two processes: the
// data arrives, and no segment outlives the two processes however they end.

#include <signal.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/v6/testing/hosts.h"

using namespace NPakrelTesting;

namespace {
    // Whether `ipcs -m` lists the segment (the second column is its id).
    bool ListedByIpcs(int handle) {
        FILE* pipe = popen("ipcs -m", "r");
        EXPECT_NE(pipe, nullptr);
        if (!pipe) {
            return false;
        }
        bool listed = false;
        char line[512];
        while (fgets(line, sizeof(line), pipe)) {
            int id = -1;
            listed |= sscanf(line, "%*s %d", &id) == 1 && id == handle;
        }
        EXPECT_EQ(pclose(pipe), 0);
        return listed;
    }

    // Whether the segment still exists in the system; `ipcs` must agree.
    bool SegmentExists(int handle) {
        shmid_ds info;
        const bool exists = shmctl(handle, IPC_STAT, &info) == 0;
        EXPECT_EQ(ListedByIpcs(handle), exists) << "segment " << handle;
        return exists;
    }

    // A payload of `header` bytes with `content` in a new segment.
    THolder<TDataPacket> SegmentPacket(const TString& header, const TString& content, int* handle) {
        auto segment = MakeIntrusive<TSharedMemory>();
        EXPECT_TRUE(segment->Create(static_cast<int>(content.size())));
        memcpy(segment->GetPtr(), content.data(), content.size());
        *handle = segment->GetHandle();
        auto packet = PacketOf(header);
        packet->SetSharedMemory(segment);
        return packet;
    }

    // Runs `body` in a child process that exits with its result; the value the
    // child passes to `report` comes back in `*value`.
    template <typename TBody>
    pid_t Spawn(int* value, TBody body) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            auto report = [&](int v) {
                if (write(fds[1], &v, sizeof(v)) != sizeof(v)) {
                    _exit(3);
                }
            };
            _exit(body(report));
        }
        close(fds[1]);
        EXPECT_EQ(read(fds[0], value, sizeof(*value)), static_cast<ssize_t>(sizeof(*value)));
        close(fds[0]);
        return pid;
    }

    // A child whose host receives one message and exits 0 when its segment
    // holds `content`. Its port comes back through `port`.
    pid_t Receiver(const TString& content, int* port) {
        return Spawn(port, [&](auto report) {
            TIntrusivePtr<NPakrelSocket::TSocket> socket = OpenSocket();
            TIntrusivePtr<IUdpHost> host = CreateUdpHost(socket.Get());
            report(socket->GetPort());
            THolder<TUdpRequest> got;
            StepUntil({host.Get()}, [&] { return (got = host->NextRequest()) != nullptr; }, 30);
            TSharedMemory* segment = got ? got->Data->GetSharedMemory() : nullptr;
            const bool same = segment && segment->GetSize() == static_cast<int>(content.size()) &&
                              memcmp(segment->GetPtr(), content.data(), content.size()) == 0;
            // Answer the sender's duplicates for a moment, so it learns of completion.
            StepUntil({host.Get()}, [] { return false; }, 0.3);
            return same ? 0 : 1;
        });
    }

    // Steps the host until the receiver attached the segment: it marks it for removal at once.
    bool StepUntilMarked(IUdpHost& host, int handle) {
        return StepUntil({&host}, [&] {
            shmid_ds info;
            return shmctl(handle, IPC_STAT, &info) != 0 || (info.shm_perm.mode & SHM_DEST);
        }, 30);
    }

    int ExitCode(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
}  // namespace

TEST(PakrelSharedMemory, DataTravelsInTheSegmentAndNoSegmentIsLeft) {
    const TString content = Pattern(3 << 20, 9);
    int port = 0;
    const pid_t child = Receiver(content, &port);
    TIntrusivePtr<NPakrelSocket::TSocket> socket = OpenSocket();
    TIntrusivePtr<IUdpHost> host = CreateUdpHost(socket.Get());
    int handle = -1;
    const TString header = "local request header";
    const int transfer = host->Send(Loopback(port), SegmentPacket(header, content, &handle),
                                    DatagramChecksum(header.data(), header.size()), nullptr, 1);
    TSendResult result;
    ASSERT_TRUE(StepUntil({host.Get()}, [&] { return host->GetSendResult(&result); }, 30));
    EXPECT_EQ(result.TransferId, transfer);
    EXPECT_TRUE(result.Success);
    EXPECT_EQ(ExitCode(child), 0);
    EXPECT_FALSE(SegmentExists(handle));
}

TEST(PakrelSharedMemory, AKilledReceiverLeavesNoSegment) {
    const TString content = Pattern(1 << 20, 3);
    int port = 0;
    const pid_t child = Receiver(content, &port);
    TIntrusivePtr<NPakrelSocket::TSocket> socket = OpenSocket();
    TIntrusivePtr<IUdpHost> host = CreateUdpHost(socket.Get());
    int handle = -1;
    // A long network part keeps the transfer going after the receiver attached.
    const TString header = Pattern(20 << 20, 4);
    host->Send(Loopback(port), SegmentPacket(header, content, &handle),
               DatagramChecksum(header.data(), header.size()), nullptr, 1);
    EXPECT_TRUE(StepUntilMarked(*host, handle));
    kill(child, SIGKILL);
    EXPECT_EQ(ExitCode(child), -1);
    TSendResult result;
    StepUntil({host.Get()}, [&] { return host->GetSendResult(&result); }, 30);
    host = nullptr;
    EXPECT_FALSE(SegmentExists(handle));
}

TEST(PakrelSharedMemory, AKilledSenderLeavesNoSegment) {
    const TString content = Pattern(1 << 20, 5);
    TIntrusivePtr<NPakrelSocket::TSocket> socket = OpenSocket();
    TIntrusivePtr<IUdpHost> host = CreateUdpHost(socket.Get());
    const int port = socket->GetPort();
    int handle = -1;
    const pid_t child = Spawn(&handle, [&](auto report) {
        TIntrusivePtr<NPakrelSocket::TSocket> own = OpenSocket();
        TIntrusivePtr<IUdpHost> sender = CreateUdpHost(own.Get());
        int segment = -1;
        const TString header = Pattern(20 << 20, 6);
        sender->Send(Loopback(port), SegmentPacket(header, content, &segment),
                     DatagramChecksum(header.data(), header.size()), nullptr, 1);
        report(segment);
        StepUntil({sender.Get()}, [] { return false; }, 30);
        return 0;
    });
    EXPECT_TRUE(StepUntilMarked(*host, handle));
    kill(child, SIGKILL);
    EXPECT_EQ(ExitCode(child), -1);
    EXPECT_TRUE(SegmentExists(handle));  // still attached here
    host = nullptr;                      // the incomplete transfer lets go of it
    EXPECT_FALSE(SegmentExists(handle));
}
