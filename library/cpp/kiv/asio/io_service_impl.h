#pragma once

// The inside of TIOService, shared by the sockets, acceptors and timers that
// schedule operations on it. Only the loop thread touches the handler table,
// the timers and the deadline tree; other threads only push operations.

#include <atomic>
#include <functional>

#include "library/cpp/coroutine/engine/poller.h"
#include "library/cpp/kiv/asio/io_service.h"
#include "library/cpp/kiv/asio/operation_cache.h"
#include "library/cpp/kiv/asio/segmented_table.h"
#include "library/cpp/lockfree/intrusive_queue.h"
#include "util/generic/hash_set.h"
#include "util/generic/ptr.h"
#include "util/generic/rbtree.h"
#include "util/generic/vector.h"

namespace NAsio {
    class TOperation;

    // Earlier deadline first; equal deadlines by address, so the order is total.
    struct TOperationCompare {
        static bool Compare(const TOperation& a, const TOperation& b) noexcept;
    };

    // What the loop reads of a queued operation before it performs it. A base
    // ahead of the tree links, so that it shares a cache line with the vtable
    // pointer: a drain then takes one line per operation from the poster.
    struct TQueuedOperation {
        TOperation* NextQueued = nullptr;
        // Attempted as soon as it is dequeued, before any readiness wait.
        const bool Speculative;
    };

    // One unit of work for the loop. Its context methods are what completions see.
    class TOperation: public IHandlingContext,
                      public TQueuedOperation,
                      public TRbTreeItem<TOperation, TOperationCompare> {
    public:
        TOperation(ui64 deadline, bool speculative) noexcept
            : TQueuedOperation{nullptr, speculative}, Deadline(deadline), NextDeadline(deadline) {}
        // Leaves the deadline tree after the members of the subclass are gone.
        virtual ~TOperation() = default;

        void ContinueUseHandler(ui64 deadline) noexcept override {
            KeepRequested = true;
            NextDeadline = deadline;
        }

        // Hands the dequeued operation to whatever waits for it (handler, timer).
        virtual void Attach(TIOService::TImpl& service);
        // Attempts the operation with `code`; true when it is finished.
        virtual bool Perform(TErrorCode code) = 0;
        // Its deadline passed and its completion did not keep it.
        virtual void Retire(TIOService::TImpl& service);

        ui64 Deadline;
        bool KeepRequested = false;
        ui64 NextDeadline;
    };

    // Operations on their way to the loop: the operation is its own node.
    using TOperationQueue = TIntrusiveQueue<TOperation, &TQueuedOperation::NextQueued>;

    // Speculative, without deadline, finished on its first attempt.
    class TNoneOperation: public TOperation {
    public:
        TNoneOperation() noexcept : TOperation(NoDeadline, true) {}
    };

    class TFuncOperation final: public TNoneOperation {
    public:
        explicit TFuncOperation(std::function<void()> func) noexcept : Func_(std::move(func)) {}

        // Posts are the most frequent operation: their memory is recycled
        // through the posting thread's cache instead of the heap.
        static void* operator new(size_t size) { return NOperationCache::Allocate(size); }
        static void operator delete(void* ptr) noexcept { NOperationCache::Release(ptr); }

        // Runs whatever the code: a posted function also runs on abort.
        bool Perform(TErrorCode) override {
            Func_();
            return true;
        }

    private:
        std::function<void()> Func_;
    };

    class TPollFdEventHandler;

    // An operation on one descriptor, waiting for its direction's readiness.
    class TFdOperation: public TOperation {
    public:
        enum EDirection { Read = 0, Write = 1 };

        TFdOperation(int fd, EDirection direction, ui64 deadline, bool speculative) noexcept
            : TOperation(deadline, speculative), Fd(fd), Direction(direction) {}

        void Attach(TIOService::TImpl& service) override;
        // Removes the expired operation from its handler: a completion runs once.
        void Retire(TIOService::TImpl& service) override;

        const int Fd;
        const EDirection Direction;
        TPollFdEventHandler** Slot = nullptr;
    };

    // The pending operations of one descriptor.
    class TPollFdEventHandler {
    public:
        TPollFdEventHandler(int fd, TIOService::TImpl& service) noexcept : Fd(fd), Service(service) {}
        TPollFdEventHandler(const TPollFdEventHandler&) = delete;
        TPollFdEventHandler& operator=(const TPollFdEventHandler&) = delete;
        // Deletes every operation without performing it.
        virtual ~TPollFdEventHandler();

        // Runs the read and/or write list with `code` (a non-zero code runs both).
        virtual void OnEvents(TErrorCode code, ui16 directions);
        // Recomputes the interest from the lists; true when it changed.
        virtual bool UpdateInterest() noexcept;

        bool Empty() const noexcept { return Lists[0].empty() && Lists[1].empty(); }

        const int Fd;
        ui16 Interest = 0;  // PollRead | PollWrite
        TIOService::TImpl& Service;
        TVector<TFdOperation*> Lists[2];  // by direction
        TVector<TFdOperation*> Finished;

    protected:
        void RunList(TVector<TFdOperation*>& list, TErrorCode code);
    };

    class TTimerDeadlineOperation;

    // Holds the pending waits of one timer; deleting it cancels them.
    class TTimer {
    public:
        explicit TTimer(TIOService::TImpl& service) noexcept : Service(service) {}
        TTimer(const TTimer&) = delete;
        TTimer& operator=(const TTimer&) = delete;
        virtual ~TTimer() { CancelAll(); }

        // Performs every pending wait with ECANCELED and deletes it.
        void CancelAll();

        TIOService::TImpl& Service;
        THashSet<TTimerDeadlineOperation*> Ops;
    };

    class TTimerDeadlineOperation final: public TOperation {
    public:
        using THandler = std::function<void(TErrorCode, IHandlingContext&)>;

        TTimerDeadlineOperation(TTimer* timer, ui64 deadline, THandler handler) noexcept
            : TOperation(deadline, false), Timer_(timer), Handler_(std::move(handler)) {}

        void Attach(TIOService::TImpl& service) override;
        // ETIMEDOUT is the deadline reached: the handler sees 0.
        bool Perform(TErrorCode code) override {
            Handler_(code == ETIMEDOUT ? 0 : code, *this);
            return true;
        }
        void Retire(TIOService::TImpl& service) override;

    private:
        TTimer* const Timer_;
        THandler Handler_;
    };

    class alignas(64) TIOService::TImpl {
    public:
        TImpl();
        TImpl(const TImpl&) = delete;
        TImpl& operator=(const TImpl&) = delete;
        ~TImpl();

        // Queues `op` and wakes the loop when it sleeps; any thread, no lock,
        // no allocation.
        void PushOperation(THolder<TOperation> op);
        void Post(std::function<void()> func);
        void Abort();
        bool AbortRequested() const noexcept { return AbortRequested_.load(std::memory_order_acquire) != 0; }
        void Run();

        void AddWork() noexcept { WorkCount_.fetch_add(1, std::memory_order_seq_cst); }
        void RemoveWork() noexcept;

        // Loop thread only below.

        // The handler slot of `fd`, made on first use.
        TPollFdEventHandler*& HandlerSlot(int fd) { return Handlers_.Slot(ui64(fd)); }
        // After a handler ran: registers its new interest, frees it when it has
        // nothing left, and deletes its finished operations.
        void SettleHandler(TPollFdEventHandler*& slot);
        // Registers the descriptor for `interest` (0 removes it).
        void SetInterest(TPollFdEventHandler& handler, ui16 interest);
        void NoteDescriptor(int fd) noexcept {
            if (fd > HighestFd_) {
                HighestFd_ = fd;
            }
        }
        void InsertDeadline(TOperation& op) noexcept;
        // Applies the deadline asked by ContinueUseHandler.
        void KeepOperation(TOperation& op) noexcept;
        void RegisterTimer(TTimer* timer) { Timers_.insert(timer); }
        void UnregisterTimer(TTimer* timer);
        void DoAbort();

        ui64 RegisteredFds = 0;
        ui64 PendingTimerOps = 0;

    private:
        void Drain();
        void ExpireDeadlines();
        void RegisterInterrupter();
        void Wake() noexcept;

        THolder<IPollerFace> Poller_;
        int Interrupter_;
        alignas(64) std::atomic<ui64> Sleepers_{0};
        // A wake-up is on its way: further posters need not write the eventfd.
        std::atomic<ui64> Woken_{0};
        alignas(64) std::atomic<ui64> HasOperations_{1};
        alignas(64) std::atomic<ui64> WorkCount_{0};
        TOperationQueue Queue_;
        TSegmentedTable<TPollFdEventHandler*> Handlers_;
        THashSet<TTimer*> Timers_;
        int HighestFd_ = -1;
        std::atomic<ui64> AbortRequested_{0};
        bool Aborted_ = false;
        TRbTree<TOperation, TOperationCompare> Deadlines_;
    };
}  // namespace NAsio
