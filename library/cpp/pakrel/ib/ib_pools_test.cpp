#include "library/cpp/pakrel/ib/ib_buffers.h"
#include "library/cpp/pakrel/ib/ib_mem.h"

#include <string.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/ib/testing/device.h"
#include "util/system/testing/thread_names.h"

using namespace NPakrel;
using NPakrel::NTesting::StandIn;
using NPakrel::NTesting::TDevice;
using TBufferPool = NPakrel::NTesting::TStandInTest;
using TMemPool = NPakrel::NTesting::TStandInTest;

namespace {
    // Creates a datagram queue pair on the pool's shared receive queue and injects one message.
    // The completion's wr_id then shows which receive the pool posted first among those still
    // waiting.
    ui64 NextReceiveId(TDevice& device, TComplectionQueue& cq, TIBBufferPool& pool) {
        auto qp = MakeIntrusive<TUDQueuePair>(device.Port, &cq, pool.GetSRQ(), 10);
        qp->Init();
        EXPECT_EQ(StandIn().Inject(qp->GetQPN(), 1, "x", 1, IBV_WC_SUCCESS), 0);
        ibv_wc wc;
        EXPECT_EQ(cq.Poll(&wc, 1), 1);
        return wc.wr_id;
    }
}  // namespace

TEST_F(TBufferPool, PostsTenThousandReceivesFromFiveBlocksLastIdFirst) {
    TDevice device;
    auto cq = MakeIntrusive<TComplectionQueue>(device.Ctx, 100);
    TIBBufferPool pool(device.Ctx);
    EXPECT_EQ(pool.GetBlockCount(), 5);
    // Five blocks of 2048 give 10240 buffers. After one held back and 10000 posted receives, 239
    // remain free.
    EXPECT_EQ(pool.GetFreeCount(), 5u * 2048 - 1 - 10000);
    EXPECT_EQ(NextReceiveId(device, *cq, pool), 2047u);
    EXPECT_EQ(NextReceiveId(device, *cq, pool), 2046u);

    // A freed buffer is the next one handed out; id 0 is never freed.
    int id = pool.AllocBuf();
    EXPECT_NE(id, 0);
    pool.FreeBuf(static_cast<ui64>(id));
    // The following AllocBuf still returns `id`, so freeing 0 put nothing ahead of it.
    pool.FreeBuf(0);
    EXPECT_EQ(pool.AllocBuf(), id);
    pool.FreeBuf(static_cast<ui64>(id));

    // Two receives were consumed; owing them posts two more.
    const size_t free = pool.GetFreeCount();
    pool.RequestPostRecv();
    pool.RequestPostRecv();
    // One PostReceive posts both owed receives, taking two buffers from the free list.
    pool.PostReceive();
    EXPECT_EQ(pool.GetFreeCount(), free - 2);
}

TEST_F(TBufferPool, SendsCopyInlineOrGiveTheBufferBackWhenThePostFails) {
    TDevice device;
    auto cq = MakeIntrusive<TComplectionQueue>(device.Ctx, 100);
    TIBBufferPool pool(device.Ctx);
    auto a = MakeIntrusive<TRCQueuePair>(device.Ctx, cq, pool.GetSRQ(), 10);
    auto b = MakeIntrusive<TRCQueuePair>(device.Ctx, cq, pool.GetSRQ(), 10);
    ibv_ah_attr ah;
    memset(&ah, 0, sizeof(ah));
    ah.dlid = 1;
    ah.port_num = 1;
    ASSERT_TRUE(a->Init(ah, b->GetQPN(), static_cast<ui32>(b->GetPSN())));
    ASSERT_TRUE(b->Init(ah, a->GetQPN(), static_cast<ui32>(a->GetPSN())));

    const size_t free = pool.GetFreeCount();
    // An id of 0 together with the free-count check below shows that the 16-byte send took no
    // buffer.
    EXPECT_EQ(pool.PostSend(a.Get(), "sixteen bytes...", 16), 0);
    std::string big(4096, 'b');
    int id = pool.PostSend(a.Get(), big.data(), big.size());
    EXPECT_GT(id, 0);
    EXPECT_EQ(pool.GetFreeCount(), free - 1);
    // The failed post returns -1, and the free count is unchanged, so the buffer it took went
    // back.
    StandIn().FailPosts(1);
    EXPECT_EQ(pool.PostSend(a.Get(), big.data(), 100), -1);
    EXPECT_EQ(pool.GetFreeCount(), free - 1);

    ibv_wc wc[4];
    // Sends are carried out when posted, and both queue pairs share this completion queue. Each
    // successful send therefore adds b's receive and a's send completion, while the failed post
    // adds none.
    ASSERT_EQ(cq->Poll(wc, 4), 4);  // receive, send, receive, send
    EXPECT_EQ(wc[2].byte_len, 4096u);
    EXPECT_EQ(std::string(pool.GetBufData(wc[2].wr_id), 4096), big);
    EXPECT_EQ(wc[3].wr_id, static_cast<ui64>(id));
}

TEST_F(TBufferPool, ADatagramHoldsItsAddressHandleUntilFreed) {
    TDevice device;
    auto cq = MakeIntrusive<TComplectionQueue>(device.Ctx, 100);
    TIBBufferPool pool(device.Ctx);
    auto qp = MakeIntrusive<TUDQueuePair>(device.Port, cq, pool.GetSRQ(), 10);
    qp->Init();
    ibv_ah_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.dlid = 1;
    attr.port_num = 1;
    // The baseline is taken after the queue pair and queue exist, so only the address handle shows
    // in the difference.
    const long before = StandIn().LiveObjects();
    ASSERT_TRUE(pool.PostSend(qp.Get(), MakeIntrusive<TAddressHandle>(device.Ctx, &attr), qp->GetQPN(),
                              "a datagram longer than sixteen bytes", 36));
    // The address handle outlives the temporary pointer passed in, because the pool keeps it with
    // the send buffer.
    EXPECT_EQ(StandIn().LiveObjects(), before + 1);
    ibv_wc wc[2];
    ASSERT_EQ(cq->Poll(wc, 2), 2);
    // A datagram receive starts with the 40-byte routing header, so the payload begins at offset
    // 40.
    EXPECT_EQ(std::string(pool.GetBufData(wc[0].wr_id) + 40, 36), "a datagram longer than sixteen bytes");
    // This flag in the send completion's wr_id marks a buffer that holds an address handle;
    // FreeBuf releases the handle with it.
    EXPECT_TRUE(wc[1].wr_id & TIBBufferPool::HoldsAddressHandle);
    pool.FreeBuf(wc[1].wr_id);
    EXPECT_EQ(StandIn().LiveObjects(), before);
}

TEST_F(TMemPool, SmallBlocksShareOneMegabyteSuperblocks) {
    TDevice device;
    auto pool = MakeIntrusive<TIBMemPool>(device.Ctx);
    TVector<TIntrusivePtr<TIBMemBlock>> blocks;
    // 256 blocks of 4096 fill one 1 MiB superblock exactly, so the 257th opens a second.
    for (int i = 0; i < 257; ++i) {
        blocks.push_back(pool->Alloc(4096));
    }
    EXPECT_EQ(blocks[0]->Super, blocks[255]->Super);
    EXPECT_NE(blocks[255]->Super, blocks[256]->Super);
    EXPECT_EQ(blocks[1]->GetData(), blocks[0]->GetData() + 4096);
    EXPECT_EQ(blocks[0]->Super->SizeLog, 20);
    // The first superblock goes back to the cache when its last block dies.
    blocks.resize(256);
    // Only block 256 died; its superblock is Current_, whose pool-held use keeps it out of the
    // cache. Clearing then drops the first superblock's last use.
    EXPECT_EQ(pool->GetFreeBytes(), 0u);
    blocks.clear();
    EXPECT_EQ(pool->GetFreeBytes(), 1u << 20);
}

TEST_F(TMemPool, LargeBlocksGetASuperblockOfTheirOwnThatIsReused) {
    TDevice device;
    auto pool = MakeIntrusive<TIBMemPool>(device.Ctx);
    // One byte over SmallLimit gets a superblock of its own, rounded up to 2 MiB (log 21).
    auto block = pool->Alloc(0x100001);
    EXPECT_EQ(block->Super->SizeLog, 21);
    TIBMemSuperBlock* super = block->Super.Get();
    block = nullptr;
    EXPECT_EQ(pool->GetFreeBytes(), 2u << 20);
    // 0x180000 also rounds up to 2 MiB, so the cached superblock is reused and the cache becomes
    // empty again.
    block = pool->Alloc(0x180000);
    EXPECT_EQ(block->Super.Get(), super);
    EXPECT_EQ(pool->GetFreeBytes(), 0u);
}

TEST_F(TMemPool, AReturnPastOneGibibyteEmptiesTheCacheFirst) {
    TDevice device;
    auto pool = MakeIntrusive<TIBMemPool>(device.Ctx);
    auto half = pool->Alloc(1 << 29);
    auto whole = pool->Alloc(1 << 30);
    const long live = StandIn().LiveObjects();
    // Superblocks of 512 MiB and 1 GiB are involved. Returning the half caches 512 MiB. Returning
    // the whole would reach 1.5 GiB, past CacheLimit, so the half's superblock is dropped first
    // and its registered region is destroyed.
    half = nullptr;
    EXPECT_EQ(pool->GetFreeBytes(), 1u << 29);
    whole = nullptr;
    EXPECT_EQ(pool->GetFreeBytes(), 1u << 30);
    EXPECT_EQ(StandIn().LiveObjects(), live - 1);  // the half's region went
}

TEST_F(TMemPool, ABlockDyingOnAnotherThreadReturnsItsSuperblock) {
    TDevice device;
    auto pool = MakeIntrusive<TIBMemPool>(device.Ctx);
    // 3 MiB is rounded up to a 4 MiB superblock.
    auto block = pool->Alloc(3 << 20);
    // The block's last reference dies on the other thread, so DropUse and ReturnSuperBlock run
    // there under the pool's lock.
    std::thread([b = std::move(block)]() mutable { b = nullptr; }).join();
    EXPECT_EQ(pool->GetFreeBytes(), 4u << 20);
}

TEST_F(TMemPool, TheCopyThreadCopiesIntoRegisteredMemory) {
    TDevice device;
    auto pool = MakeIntrusive<TIBMemPool>(device.Ctx);
    EXPECT_TRUE(ThreadNamed("pk6_ib_mem_pool"));
    auto storage = MakeIntrusive<TIBMemPool::TCopyResultStorage>();
    TDataPacket packet;
    std::string first(5000, 'f');
    // Two references make a chain of two pieces, so the copy must gather 5000 + 4 bytes across
    // them.
    packet.AppendReference(first.data(), first.size());
    packet.AppendReference("tail", 4);
    auto task = MakeHolder<TIBMemPool::TCopyTask>();
    task->Data = &packet;
    task->Handle = 7;
    task->Storage = storage;
    pool->QueueCopy(std::move(task));
    THolder<TIBMemPool::TCopyTask> done;
    // The result is pushed by the copy thread, so the test spins until it appears.
    while (!storage->Pop(&done)) {
        std::this_thread::yield();
    }
    EXPECT_EQ(done->Handle, 7);
    // The copy thread moves Storage out of the task before pushing it.
    EXPECT_FALSE(done->Storage);
    ASSERT_TRUE(done->Block);
    EXPECT_EQ(std::string(done->Block->GetData(), 5004), first + "tail");
    done.reset();
    // This drops the last reference, so the destructor joins the copy thread and its name
    // disappears.
    pool = nullptr;
    EXPECT_FALSE(ThreadNamed("pk6_ib_mem_pool"));
}
