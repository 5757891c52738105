/*
 * Hands out InfiniBand-registered memory blocks carved from superblocks, and runs the copy thread
 * that fills them. Alloc carves requests up to SmallLimit from the shared Current_ superblock and
 * gives larger ones a power-of-two superblock of their own; both go through GetSuperBlock, which
 * reuses a cached superblock before registering a new region. Each block adds one to its
 * superblock's UseCount and removes it on destruction, and the drop that reaches zero hands the
 * superblock to ReturnSuperBlock, which caches it under Lock_. QueueCopy feeds CopyThread, which
 * allocates a block, copies a packet's chain into it and pushes the task to the task's storage.
 * GetMemPool builds at most one pool per process and registers its release at exit.
 */
#include "library/cpp/pakrel/ib/ib_mem.h"

#include "library/cpp/pakrel/v6/block_chain.h"
#include "library/cpp/pakrel/v6/cpu_binding.h"
#include "util/system/atexit.h"

namespace NPakrel {
    namespace {
        struct TPoolCache {
            TMutex Lock;
            bool Decided = false;
            TIntrusivePtr<TIBMemPool> Pool;
        };
        // Allocated with new and never deleted, so GetMemPool and ReleasePool can still reach it
        // from exit handlers whatever order static destructors run in.
        TPoolCache& PoolCache = *new TPoolCache();  // the at-exit registry releases its pool

        void ReleasePool(void*) noexcept {
            TIntrusivePtr<TIBMemPool> pool;
            {
                // The pool is moved out under the lock, but the local `pool` dies only after the
                // guard. The pool's destructor, which joins the copy thread, therefore runs
                // without PoolCache.Lock held. Decided stays true, so GetMemPool returns null from
                // then on.
                TMutexGuard guard(PoolCache.Lock);
                pool = std::move(PoolCache.Pool);
            }
        }

        void TakeUse(TIBMemSuperBlock* s) noexcept {
            s->UseCount.fetch_add(1);
        }

        void DropUse(TIBMemSuperBlock* s) {
            // fetch_sub returns the previous value, so only the drop that takes the count from 1
            // to 0 returns the superblock. With three blocks alive, only the third destruction
            // calls ReturnSuperBlock.
            if (s->UseCount.fetch_sub(1) == 1) {
                s->Pool->ReturnSuperBlock(s);
            }
        }
    }  // namespace

    TIBMemBlock::TIBMemBlock(TIntrusivePtr<TIBMemPool> pool, TIntrusivePtr<TIBMemSuperBlock> super, char* data, i64 size)
        : Pool(std::move(pool)), Super(std::move(super)), Data(data), Size(size) {
        // UseCount only decides when the superblock goes back to the free lists. The intrusive
        // pointer in Super separately keeps the object alive.
        TakeUse(Super.Get());
    }

    TIBMemBlock::~TIBMemBlock() {
        DropUse(Super.Get());
    }

    TIBMemPool::TIBMemPool(TIntrusivePtr<TIBContext> ctx) : Ctx_(std::move(ctx)) {
        CopyThread_ = MakeHolder<TThread>(TThread::TParams(&CopyThread, this).SetName("pk6_ib_mem_pool"));
        CopyThread_->Start();
        // Started_ is manual-reset and is signalled by the thread after it binds its CPU and
        // priority, so construction returns only once the copy thread is running.
        Started_.WaitUntil(~0ull);
    }

    TIBMemPool::~TIBMemPool() {
        // Clearing the flag before signalling ensures that a thread woken from HasWork_ sees it
        // and leaves its loop. The join must finish before the queue is drained below.
        KeepRunning_ = false;
        HasWork_.Signal();
        CopyThread_->Join();
        THolder<TCopyTask> task;
        // Tasks still queued are dropped without being pushed to their storage.
        while (CopyQueue_.Dequeue(&task)) {
            task.reset();
        }
        // Current's use belongs to the pool; nothing returns it now.
        Current_ = nullptr;
        // Dropping the cached superblocks releases their registered memory regions while Ctx_ is
        // still held.
        FreeSuperBlocks_.clear();
    }

    void* TIBMemPool::CopyThread(void* arg) {
        auto* pool = static_cast<TIBMemPool*>(arg);
        BindThreadToCpuPackage(0);
        SetHighestThreadPriority();
        pool->Started_.Signal();
        while (pool->KeepRunning_) {
            THolder<TCopyTask> task;
            if (!pool->CopyQueue_.Dequeue(&task)) {
                // Reset, then dequeue again before waiting. A QueueCopy that enqueues and signals
                // between the first Dequeue and the Reset would otherwise leave the thread asleep
                // with work queued.
                pool->HasWork_.Reset();
                if (!pool->CopyQueue_.Dequeue(&task)) {
                    pool->HasWork_.WaitUntil(~0ull);
                    continue;
                }
            }
            const i64 size = static_cast<i64>(task->Data->GetSize());
            try {
                task->Block = pool->Alloc(size);
                TBlockChainReader reader(task->Data->GetChain());
                reader.Read(task->Block->GetData(), static_cast<ui64>(size));
            } catch (...) {
                // Alloc throws when a registration is refused. The task still goes to its storage,
                // but with no block.
                task->Block = nullptr;  // the client-server fails the transfer's peer
            }
            // Storage is taken out first because the task itself is moved into Push. The finished
            // task therefore always arrives with a null Storage.
            TIntrusivePtr<TCopyResultStorage> storage = std::move(task->Storage);
            storage->Push(std::move(task));
        }
        return nullptr;
    }

    namespace {
        // The exponent of the smallest superblock that holds `size` bytes.
        ui64 SuperBlockLog(i64 size) noexcept {
            // Starts at 12, so the smallest superblock is 4096 bytes. For a size of 0x100001, the
            // loop stops at b = 21, which gives a 2 MiB superblock.
            ui64 b = 12;
            while ((1ull << b) < static_cast<ui64>(size)) {
                ++b;
            }
            return b;
        }
    }  // namespace

    ui64 TIBMemPool::RegisteredSize(i64 size) noexcept {
        // For example, 4096 bytes give 4096, while 3 MiB gives the 4 MiB superblock of its own.
        return size <= SmallLimit ? static_cast<ui64>(size) : 1ull << SuperBlockLog(size);
    }

    // Called only from Alloc, with Lock_ held. A cached superblock leaves the free bytes;
    // otherwise a new region of 1 << b bytes is registered, which may throw.
    TIntrusivePtr<TIBMemSuperBlock> TIBMemPool::GetSuperBlock(i64 size) {
        const ui64 b = SuperBlockLog(size);
        TVector<TIntrusivePtr<TIBMemSuperBlock>>& list = FreeSuperBlocks_[b];
        if (list.empty()) {
            // A new superblock starts with UseCount 0; the caller's blocks (and Current_) take the
            // uses.
            return MakeIntrusive<TIBMemSuperBlock>(this, static_cast<i64>(b), MakeIntrusive<TMemoryRegion>(Ctx_, 1ull << b));
        }
        TIntrusivePtr<TIBMemSuperBlock> s = std::move(list.back());
        list.pop_back();
        FreeBytes_ -= 1ull << b;
        return s;
    }

    TIntrusivePtr<TIBMemBlock> TIBMemPool::Alloc(i64 size) {
        TMutexGuard guard(Lock_);
        if (size <= SmallLimit) {
            // CurrentOffset_ starts at SmallLimit, so the first small request opens a superblock.
            // Here is an example: 256 blocks of 4096 fill 1 MiB exactly, and the 257th finds
            // 0x100000 + 4096 > SmallLimit and opens a new one.
            if (CurrentOffset_ + size > SmallLimit) {
                TIntrusivePtr<TIBMemSuperBlock> s = GetSuperBlock(SmallLimit);
                // Current_ holds a use of its own, so a superblock still being carved never
                // returns to the cache even when all its blocks have died. That use moves to the
                // new superblock before the old one's is dropped.
                TIntrusivePtr<TIBMemSuperBlock> old = std::move(Current_);
                TakeUse(s.Get());
                Current_ = std::move(s);
                CurrentOffset_ = 0;
                // If no block from the old superblock is still alive, this drop returns it to the
                // cache.
                if (old) {
                    DropUse(old.Get());
                }
            }
            CurrentOffset_ += size;
            // The offset has already been advanced, so subtracting `size` gives the start of this
            // block's slice.
            return MakeIntrusive<TIBMemBlock>(this, Current_, Current_->Region->GetData() + CurrentOffset_ - size, size);
        }
        TIntrusivePtr<TIBMemSuperBlock> s = GetSuperBlock(size);
        // A large block starts at the start of its region; the rest of the power-of-two region
        // stays unused until the superblock is reused.
        return MakeIntrusive<TIBMemBlock>(this, s, s->Region->GetData(), size);
    }

    void TIBMemPool::ReturnSuperBlock(TIBMemSuperBlock* s) {
        TMutexGuard guard(Lock_);
        const ui64 size = 1ull << s->SizeLog;
        // If caching this superblock would pass CacheLimit (1 GiB), every cached superblock is
        // dropped first. For example, with 512 MiB cached, returning 1 GiB empties the cache and
        // then holds 1 GiB.
        if (FreeBytes_ + size > CacheLimit) {
            FreeSuperBlocks_.clear();
            FreeBytes_ = 0;
        }
        // The superblock is keyed by its SizeLog, the same key GetSuperBlock looks up.
        FreeSuperBlocks_[static_cast<ui64>(s->SizeLog)].push_back(s);
        FreeBytes_ += size;
    }

    void TIBMemPool::QueueCopy(THolder<TCopyTask> task) {
        // The task is enqueued before the signal, so a thread woken by HasWork_ finds it.
        CopyQueue_.Enqueue(std::move(task));
        HasWork_.Signal();
    }

    TIntrusivePtr<TIBMemPool> GetMemPool() {
        TMutexGuard guard(PoolCache.Lock);
        // Decided is set before the attempt, so a failure is not retried and every later call
        // returns the same pool or null.
        if (!PoolCache.Decided) {
            PoolCache.Decided = true;
            try {
                // A null port leaves Pool null without registering anything at exit.
                if (TIntrusivePtr<TIBPort> port = GetIBDevice()) {
                    PoolCache.Pool = MakeIntrusive<TIBMemPool>(port->Ctx);
                    // Registered after the port's release, so it runs first.
                    RegisterAtExit(&ReleasePool, nullptr, VerbsUserExitPriority);
                }
            } catch (...) {
                PoolCache.Pool = nullptr;  // no copy thread: no InfiniBand
            }
        }
        return PoolCache.Pool;
    }
}  // namespace NPakrel
