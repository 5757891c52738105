#include "util/system/shmat.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {
    key_t KeyOf(const TGUID& id) {
        return static_cast<key_t>(id.Words[1] + id.Words[3]);
    }
}  // namespace

TEST(SharedMemoryTest, CreatedForTheOwnerOnlyAndOpenedById) {
    TIntrusivePtr<TSharedMemory> created = MakeIntrusive<TSharedMemory>();
    ASSERT_TRUE(created->Create(8192));
    EXPECT_FALSE(created->GetId().IsEmpty());
    EXPECT_EQ(created->GetSize(), 8192);
    ASSERT_NE(created->GetPtr(), nullptr);

    const int handle = shmget(KeyOf(created->GetId()), 0, 0);
    ASSERT_GE(handle, 0);
    shmid_ds info{};
    ASSERT_EQ(shmctl(handle, IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(info.shm_segsz, 8192u);

    std::memcpy(created->GetPtr(), "same host", 10);
    TIntrusivePtr<TSharedMemory> opened = MakeIntrusive<TSharedMemory>();
    ASSERT_TRUE(opened->Open(created->GetId(), 8192));
    EXPECT_NE(opened->GetPtr(), created->GetPtr());
    EXPECT_STREQ(static_cast<const char*>(opened->GetPtr()), "same host");

    // Both ends mark the segment for removal; it goes with the last detach.
    const TGUID id = created->GetId();
    created.Reset();
    opened.Reset();
    EXPECT_LT(shmget(KeyOf(id), 0, 0), 0);
    EXPECT_FALSE(MakeIntrusive<TSharedMemory>()->Open(id, 8192));
}

TEST(SharedMemoryTest, TwoSegmentsGetDifferentKeys) {
    TSharedMemory first;
    TSharedMemory second;
    ASSERT_TRUE(first.Create(4096));
    ASSERT_TRUE(second.Create(4096));
    EXPECT_NE(first.GetId(), second.GetId());
    EXPECT_NE(KeyOf(first.GetId()), KeyOf(second.GetId()));
}

TEST(SharedMemoryTest, FailuresLeaveNothingBehind) {
    TSharedMemory tooLarge;
    EXPECT_FALSE(tooLarge.Create(-1));  // larger than any segment may be
    EXPECT_EQ(tooLarge.GetPtr(), nullptr);
    EXPECT_LT(shmget(KeyOf(tooLarge.GetId()), 0, 0), 0);

    TSharedMemory small;
    ASSERT_TRUE(small.Create(4096));
    TSharedMemory larger;
    EXPECT_FALSE(larger.Open(small.GetId(), 8192));  // bigger than the segment
    EXPECT_EQ(larger.GetPtr(), nullptr);
    TSharedMemory again;
    EXPECT_TRUE(again.Open(small.GetId(), 4096));  // the failed open removed nothing
}

TEST(SharedMemoryTest, OpenNeverMakesASegment) {
    // The key of this id is IPC_PRIVATE, for which shmget makes a new segment.
    const TGUID privateKey{{1, 5, 2, 0u - 5}};
    ASSERT_EQ(KeyOf(privateKey), IPC_PRIVATE);
    TSharedMemory shm;
    EXPECT_FALSE(shm.Open(privateKey, 1 << 20));
    EXPECT_EQ(shm.GetPtr(), nullptr);
    EXPECT_EQ(shm.GetHandle(), -1);
}

// Another thread detached a segment, and this one is attached at the same
// address: new memory, whatever that thread did there. Only the kernel orders
// the detach before the attach (the flags order nothing), which is what a
// ThreadSanitizer build checks. The kernel gives back the address just freed,
// unless something else mapped there first: the other thread stays until this
// one has attached (its exit unmaps, and under AddressSanitizer maps, memory
// of its own), and a few rounds.
TEST(SharedMemoryTest, ASegmentWhereAnotherThreadDetachedOneIsNewMemory) {
    constexpr int size = 1 << 16;
    bool reused = false;
    for (int round = 0; round < 10 && !reused; ++round) {
        std::atomic<void*> detachedAt{nullptr};
        std::atomic<bool> detached{false};
        std::atomic<bool> attached{false};
        std::thread other([&] {
            {
                TSharedMemory segment;
                if (segment.Create(size)) {
                    std::memset(segment.GetPtr(), 1, size);
                    detachedAt.store(segment.GetPtr(), std::memory_order_relaxed);
                }
            }
            detached.store(true, std::memory_order_relaxed);
            while (!attached.load(std::memory_order_relaxed)) {
                std::this_thread::yield();
            }
        });
        while (!detached.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
        TSharedMemory segment;
        const bool created = segment.Create(size);
        if (created) {
            std::memset(segment.GetPtr(), 2, size);
        }
        attached.store(true, std::memory_order_relaxed);
        other.join();
        ASSERT_TRUE(created);
        ASSERT_NE(detachedAt.load(), nullptr);
        reused = segment.GetPtr() == detachedAt.load();
    }
    EXPECT_TRUE(reused);
}

TEST(SharedMemoryDeathTest, OpeningTheEmptyIdIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TSharedMemory shm;
    EXPECT_DEATH(shm.Open(TGUID(), 4096),
                 "VERIFY failed \\(.*\\): invalid shared memory guid: 0-0-0-0\n *util/system/shmat:[0-9]+\n *Open\\(\\)");
}
