#pragma once

// TIBMemPool: registered memory of any size for large InfiniBand transfers,
// carved from 1 MiB superblocks or given a power-of-two superblock of its
// own; idle superblocks are cached by size up to 1 GiB in all. The pool's
// copy thread "pk6_ib_mem_pool" copies outgoing messages into registered
// memory off the host's thread.
//
//   TIntrusivePtr<TIBMemPool> pool = GetMemPool();          // null: no InfiniBand
//   TIntrusivePtr<TIBMemBlock> block = pool->Alloc(size);   // registered, never null
//
// A block keeps its pool alive, so it may die on any thread at any time.

#include <atomic>

#include "library/cpp/lockfree/queue.h"
#include "library/cpp/pakrel/ib/ib_low.h"
#include "library/cpp/pakrel/v6/data_packet.h"
#include "util/generic/hash.h"
#include "util/generic/lock_free_lifo.h"
#include "util/generic/ptr.h"
#include "util/system/event.h"
#include "util/system/thread.h"

namespace NPakrel {
    class TIBMemPool;

    class TIBMemSuperBlock: public TThrRefBase {
    public:
        TIBMemSuperBlock(TIBMemPool* pool, i64 sizeLog, TIntrusivePtr<TMemoryRegion> region)
            : Pool(pool), SizeLog(sizeLog), Region(std::move(region)) {}

        TIBMemPool* Pool;  // the pool outlives every superblock it made
        i64 SizeLog;
        std::atomic<i64> UseCount{0};
        TIntrusivePtr<TMemoryRegion> Region;
    };

    class TIBMemBlock: public TThrRefBase {
    public:
        TIBMemBlock(TIntrusivePtr<TIBMemPool> pool, TIntrusivePtr<TIBMemSuperBlock> super, char* data, i64 size);
        ~TIBMemBlock() override;

        char* GetData() const noexcept { return Data; }
        i64 GetSize() const noexcept { return Size; }
        ui32 GetLKey() const noexcept { return Super->Region->GetLKey(); }
        ui32 GetRKey() const noexcept { return Super->Region->GetRKey(); }

        TIntrusivePtr<TIBMemPool> Pool;  // released last
        TIntrusivePtr<TIBMemSuperBlock> Super;
        char* Data;
        i64 Size;
    };

    class TIBMemPool: public TThrRefBase {
    public:
        class TCopyResultStorage;

        // One outgoing message to copy into registered memory.
        struct TCopyTask {
            TDataPacket* Data = nullptr;
            i64 Handle = 0;
            TIntrusivePtr<TThrRefBase> Peer;
            // Filled by the copy thread; null when no registered memory could be had.
            TIntrusivePtr<TIBMemBlock> Block;
            TIntrusivePtr<TCopyResultStorage> Storage;
        };

        // Finished copy tasks of one client-server, the latest first.
        class TCopyResultStorage: public TThrRefBase {
        public:
            void Push(THolder<TCopyTask> task) { Results_.Push(std::move(task)); }
            bool Pop(THolder<TCopyTask>* task) { return Results_.Pop(task); }

        private:
            TLockFreeLifo<THolder<TCopyTask>> Results_;
        };

        static constexpr i64 SmallLimit = 0x100000;
        static constexpr ui64 CacheLimit = 0x40000000;

        // Starts the copy thread and waits until it runs.
        explicit TIBMemPool(TIntrusivePtr<TIBContext> ctx);
        TIBMemPool(const TIBMemPool&) = delete;
        TIBMemPool& operator=(const TIBMemPool&) = delete;
        ~TIBMemPool() override;

        // A registered block of `size` bytes. Throws when the library refuses
        // a registration.
        TIntrusivePtr<TIBMemBlock> Alloc(i64 size);
        // The registered bytes that Alloc(`size`) sets aside: the size itself
        // inside a shared superblock, else a superblock of its own.
        static ui64 RegisteredSize(i64 size) noexcept;
        // Hands a task to the copy thread; it ends up in its Storage.
        void QueueCopy(THolder<TCopyTask> task);

        ui64 GetFreeBytes() const noexcept { return FreeBytes_; }
        // Held while blocks are carved; a holder stalls the copy thread.
        TMutex& GetLock() noexcept { return Lock_; }
        // Called when a superblock has no use left.
        void ReturnSuperBlock(TIBMemSuperBlock* s);

    private:
        static void* CopyThread(void* pool);
        TIntrusivePtr<TIBMemSuperBlock> GetSuperBlock(i64 size);

        TIntrusivePtr<TIBContext> Ctx_;
        THashMap<ui64, TVector<TIntrusivePtr<TIBMemSuperBlock>>> FreeSuperBlocks_;
        ui64 FreeBytes_ = 0;
        TIntrusivePtr<TIBMemSuperBlock> Current_;
        i64 CurrentOffset_ = SmallLimit;
        TMutex Lock_;
        TEvent Started_{TEvent::ResetManual};
        std::atomic<bool> KeepRunning_{true};
        TLockFreeQueue<THolder<TCopyTask>> CopyQueue_;
        TEvent HasWork_{TEvent::ResetManual};
        THolder<TThread> CopyThread_;
    };

    // The process-wide pool on the InfiniBand port; null when GetIBDevice
    // found none. Made once.
    TIntrusivePtr<TIBMemPool> GetMemPool();
}  // namespace NPakrel
