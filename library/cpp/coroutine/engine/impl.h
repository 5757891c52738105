#pragma once

// The coroutine engine: a cooperative scheduler of stackful coroutines (TCont)
// for one thread. A coroutine runs until it waits (for a deadline, for a
// descriptor, or by yielding); the executor then runs the next ready one, and
// when none is ready it asks the poller for descriptor events until the
// earliest deadline. Only the executor's own thread ever touches it.
//
//   TContExecutor executor(32000);
//   executor.Create([](TCont* c) { c->SleepUntil(Now + 1000); }, "sleeper");
//   executor.Execute();  // returns when no coroutine is ready or waiting
//
// Waits report errno-style statuses: 0, ETIMEDOUT when the deadline passed,
// ECANCELED when the coroutine was cancelled. Deadlines are microseconds since
// the epoch; TContExecutor::NoDeadline means none.

#include <functional>
#include <optional>
#include <unordered_map>

#include "library/cpp/coroutine/engine/poller.h"
#include "library/cpp/coroutine/engine/stack/stack_allocator.h"
#include "util/generic/intrlist.h"
#include "util/generic/ptr.h"
#include "util/generic/rbtree.h"
#include "util/generic/vector.h"
#include "util/system/context.h"
#include "util/system/types.h"

class TCont;
class TContExecutor;
class TFdEvent;

using TContFunc = void (*)(TCont* cont, void* arg);
using TContBody = std::function<void(TCont*)>;

// Optional observers of the scheduler; not owned by the executor.
class IScheduleHook {
public:
    virtual ~IScheduleHook() = default;
    virtual void OnSchedule(TContExecutor& executor, TCont& cont) = 0;
    virtual void OnUnschedule(TContExecutor& executor) = 0;
};

class IPollHook {
public:
    virtual ~IPollHook() = default;
    virtual void OnPollEnter() = 0;
    virtual void OnPollLeave() = 0;
};

// The executor's clock when given; microseconds since the epoch.
class ITimeSource {
public:
    virtual ~ITimeSource() = default;
    virtual ui64 Now() = 0;
};

namespace NCoro {
    class TContPollEvent;

    struct TContPollEventCompare {
        // By deadline, equal deadlines by the record's address.
        static bool Compare(const TContPollEvent& a, const TContPollEvent& b) noexcept;
    };

    // A timed wait of one coroutine; lives on the waiting coroutine's stack.
    class TContPollEvent: public TRbTreeItem<TContPollEvent, TContPollEventCompare> {
    public:
        TContPollEvent(TCont* cont, ui64 deadline) noexcept
            : Cont_(cont)
            , DeadLine_(deadline)
        {
        }

        TCont* Cont() const noexcept { return Cont_; }
        ui64 DeadLine() const noexcept { return DeadLine_; }
        int Status() const noexcept { return Status_; }
        void SetStatus(int status) noexcept { Status_ = status; }

    private:
        TCont* Cont_;
        ui64 DeadLine_;
        int Status_ = 115;  // EINPROGRESS until the wait ends
    };

    // One interest in one descriptor.
    class IPollEvent: public TIntrusiveListItem<IPollEvent> {
    public:
        IPollEvent(int fd, ui16 what) noexcept
            : Fd_(fd)
            , What_(what)
        {
        }
        virtual ~IPollEvent() = default;

        int Fd() const noexcept { return Fd_; }
        ui16 What() const noexcept { return What_; }

        virtual void OnPollEvent(int status) noexcept = 0;

    private:
        int Fd_;
        ui16 What_;
    };

    // Runs a coroutine's body on its own stack.
    class TTrampoline: public ITrampoLine {
    public:
        TTrampoline(NStack::IAllocator& allocator, size_t stackSize, TContBody body, TCont* cont, const char* name);
        TTrampoline(const TTrampoline&) = delete;
        TTrampoline& operator=(const TTrampoline&) = delete;
        ~TTrampoline() override;

        void RunBody() noexcept override;
        void RunEntry() noexcept override;

        TMachineContext* Context() noexcept { return &Context_; }
        // Checks the stack guards, then switches to `target`; fatal when a
        // guard was damaged.
        void SwitchTo(TMachineContext* target) noexcept;

    private:
        NStack::IAllocator* Allocator_;
        NStack::TStackBlock Stack_;
        const char* Name_;
        TMachineContext Context_;
        TContBody Body_;
        TCont* Cont_;
    };
}  // namespace NCoro

// One coroutine; made and deleted by its executor.
class TCont: public TIntrusiveListItem<TCont> {
public:
    TCont(const TCont&) = delete;
    TCont& operator=(const TCont&) = delete;

    TContExecutor* Executor() const noexcept { return Executor_; }
    const char* Name() const noexcept { return Name_; }
    bool Cancelled() const noexcept { return Cancelled_; }
    bool Scheduled() const noexcept { return Scheduled_; }

    // Waits until the deadline: ETIMEDOUT when it passed, ECANCELED when the
    // coroutine was or became cancelled; never 0.
    int SleepUntil(ui64 deadline);
    // Lets every other ready coroutine run first.
    void Yield();
    // Marks the coroutine cancelled and wakes it: its current or next wait
    // returns ECANCELED. Cancelling again does nothing.
    void Cancel() noexcept;
    // Makes the coroutine ready again.
    void Requeue() noexcept;
    // Ends the coroutine; never returns.
    [[noreturn]] void Exit() noexcept;

private:
    friend class TContExecutor;

    TCont(TContExecutor* executor, NCoro::NStack::IAllocator& allocator, size_t stackSize, TContBody body,
          const char* name);

    TContExecutor* Executor_;
    const char* Name_;
    NCoro::TTrampoline Trampoline_;
    bool Cancelled_ = false;
    bool Scheduled_ = false;
};

class TContExecutor {
public:
    static constexpr ui64 NoDeadline = ~ui64(0);

    // Throws kexception when `poller` is null (a poller kind this system does
    // not have), before anything else is built.
    explicit TContExecutor(ui32 defaultStackSize, THolder<IPollerFace> poller = DefaultPoller(),
                           IScheduleHook* scheduleHook = nullptr, IPollHook* pollHook = nullptr,
                           EStackGuard guard = EStackGuard::Canary,
                           std::optional<TStackPoolSettings> poolSettings = std::nullopt,
                           ITimeSource* timeSource = nullptr);
    TContExecutor(const TContExecutor&) = delete;
    TContExecutor& operator=(const TContExecutor&) = delete;
    // Fatal while coroutines are left: cancel them all and let the scheduler
    // finish first.
    ~TContExecutor();

    // A coroutine that will call func(cont, arg); it starts when the scheduler
    // reaches it. `name` is kept, not copied.
    TCont* Create(TContFunc func, void* arg, const char* name);
    TCont* Create(TContBody body, const char* name);

    // Create "sys_main", then RunScheduler.
    void Execute(TContFunc func, void* arg);
    // Runs until no coroutine is ready or waiting when called from the thread;
    // from a coroutine, gives up control until it is woken.
    void RunScheduler() noexcept;
    void CancelAll() noexcept;

    // The running coroutine, null outside coroutines.
    TCont* Running() const noexcept { return Current_; }
    ui64 Now() const;
    size_t Allocated() const noexcept { return Allocated_; }
    IPollerFace* Poller() const noexcept { return Poller_.get(); }
    NCoro::NStack::IAllocator& StackAllocator() noexcept { return *Allocator_; }

    // Waits from a coroutine for the descriptor event of `event`: 0, a poller
    // status (EIO, EPIPE, EINVAL), ETIMEDOUT or ECANCELED. Throws what the
    // poller throws for the registration, with nothing left registered.
    int WaitIoEvent(TFdEvent* event);
    // Takes the wait out of its descriptor's list and tells the poller the
    // remaining interest (with epoll, a registration with no waits left stays
    // one-shot armed until it fires or the next wait re-arms it).
    void CancelIoWait(TFdEvent* event) noexcept;

    // A hint for the coroutine reads: a read that came back short, or the
    // first read after a wait for the data, has most likely emptied the
    // descriptor. The hint holds until the executor polls again, only for a
    // descriptor that has been waited on, and is given only while no other
    // coroutine is ready; taking it clears it.
    void NoteLikelyEmpty(int fd) noexcept;
    bool TakeLikelyEmpty(int fd) noexcept;

private:
    friend class TCont;
    friend class NCoro::TTrampoline;

    struct TFdWaitList {
        int Fd = -1;
        TIntrusiveList<NCoro::IPollEvent> Waits;
        // One-shot arming: the bits armed last (the poller may have fired and
        // disarmed them since), and whether the poller has seen the number.
        ui16 Armed = 0;
        bool Known = false;
        // The poll count plus one when a read most likely emptied the
        // descriptor (0: no hint).
        ui64 LikelyEmptyAt = 0;

        ui16 Interest() noexcept;
        // The bits of the waits that have not been woken yet.
        ui16 PendingInterest() noexcept;
    };

    TFdWaitList* WaitListFor(int fd);
    TFdWaitList* FindWaitList(int fd) const noexcept;
    ui64 WakeExpired(ui64 now) noexcept;
    void Poll(ui64 deadline);
    void Arm(TFdWaitList* list, ui16 what);
    void RearmAfterEvent(TFdWaitList* list) noexcept;
    void DeleteFinished() noexcept;
    void InsertWait(NCoro::TContPollEvent* event) noexcept { WaitTree_.Insert(event); }

    // First, so that a missing poller throws before anything else is built.
    THolder<IPollerFace> Poller_;
    IScheduleHook* ScheduleHook_;
    IPollHook* PollHook_;
    ui32 DefaultStackSize_;
    THolder<NCoro::NStack::IAllocator> Allocator_;
    TMachineContext SchedulerContext_;
    TIntrusiveList<TCont> Finished_;
    TIntrusiveList<TCont> Ready_;
    TIntrusiveList<TCont> ReadyNext_;
    TRbTree<NCoro::TContPollEvent, NCoro::TContPollEventCompare> WaitTree_;
    TVector<TFdWaitList*> SmallFds_;  // by descriptor, below 128000
    THolder<std::unordered_map<int, TFdWaitList*>> LargeFds_;
    TVector<THolder<TFdWaitList>> WaitLists_;
    TVector<TPollerEvent> Events_;
    ui64 LastPoll_ = 0;
    ui64 Polls_ = 0;
    size_t Allocated_ = 0;
    TCont* Current_ = nullptr;
    ITimeSource* TimeSource_;
    // With epoll, registrations are one-shot and outlive the waits: a wait
    // arms its descriptor with one modify instead of an add and a remove.
    bool OneShotArming_;
};

// The descriptor wait of a coroutine, on its stack for one wait.
class TFdEvent final: public NCoro::TContPollEvent, public NCoro::IPollEvent {
public:
    TFdEvent(TCont* cont, int fd, ui16 what, ui64 deadline) noexcept
        : TContPollEvent(cont, deadline)
        , IPollEvent(fd, what)
    {
    }
    ~TFdEvent() override;

    void OnPollEvent(int status) noexcept override;
};

// now + duration, saturating at NoDeadline.
ui64 DeadlineAfter(ui64 now, ui64 duration) noexcept;
