/*
 * Implements a cooperative coroutine executor: each TCont runs its body on its own stack through a
 * TTrampoline, and a coroutine that waits calls RunScheduler, which runs on that coroutine's stack
 * and switches straight to the next runnable one. Runnable coroutines sit in Ready_ (the current
 * round, plus cancelled ones) or ReadyNext_ (new and woken ones, appended once Ready_ drains).
 * Every wait holds a TContPollEvent in WaitTree_, ordered by deadline. Descriptor waits also sit
 * in a per-descriptor TFdWaitList whose combined interest is registered with the poller; with an
 * epoll poller each registration is one-shot and is rearmed after an event for the waits still
 * pending.
 */
#include "library/cpp/coroutine/engine/impl.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/generic/exception.h"
#include "util/stream/std.h"
#include "util/system/backtrace.h"
#include "util/system/fatal.h"
#include "util/system/sanitizers.h"

#if defined(VESKLER_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace {
    // File name reported by the FailAndAbort calls in this file.
    constexpr TStringBuf ImplFile = "library/cpp/coroutine/engine/impl";
    // Descriptors in [0, SmallFdLimit) are looked up in the dense vector SmallFds_; any other
    // number goes to the hash map LargeFds_.
    constexpr int SmallFdLimit = 128000;

    // Throws on a null poller, so the constructor's initializers, which dereference Poller_,
    // always see one.
    THolder<IPollerFace> CheckedPoller(THolder<IPollerFace> poller) {
        if (!poller) {
            kthrow kexception() << "no poller: the poller kind chosen (USER_POLLER) does not exist on this system";
        }
        return poller;
    }

    // The scheduler runs on the stack of the coroutine that yields, so its
    // frame must stay small: the backtrace of this rare end lives in a frame
    // of its own.
    [[noreturn]] __attribute__((noinline, cold)) void FailOnSchedulerException() noexcept {
        TBackTrace trace;
        trace.CaptureCurrentException();
        // A failure while printing the trace must not stop the abort that follows.
        try {
            FormatBackTrace(StdErrStream(), trace.Data(), trace.Size());
        } catch (...) {
        }
        const TString what = CurrentExceptionText();
        FailAndAbort(ImplFile, 360, "RunScheduler", "false", " Uncaught exception in the scheduler: %s", what.c_str());
    }
}  // namespace

// Saturating addition: if now + duration wraps past the top of ui64, the sum is smaller than now
// and NoDeadline is returned instead.
ui64 DeadlineAfter(ui64 now, ui64 duration) noexcept {
    const ui64 sum = now + duration;
    return sum < now ? TContExecutor::NoDeadline : sum;
}

// Orders events by deadline and breaks ties by address, so two distinct events with the same
// deadline are never equal and both stay in the tree in a fixed order.
bool NCoro::TContPollEventCompare::Compare(const TContPollEvent& a, const TContPollEvent& b) noexcept {
    if (a.DeadLine() != b.DeadLine()) {
        return a.DeadLine() < b.DeadLine();
    }
    return &a < &b;
}

// Trampoline ------------------------------------------------------------------

NCoro::TTrampoline::TTrampoline(NStack::IAllocator& allocator, size_t stackSize, TContBody body, TCont* cont,
                                const char* name)
    : Allocator_(&allocator)
    , Stack_(allocator.DoAllocStack((stackSize + 4095) & ~size_t(4095), name))
    , Name_(name)
    , Context_(TMachineContextArgs{this, allocator.Workspace(Stack_.Aligned, Stack_.Size).Data,
                                   allocator.Workspace(Stack_.Aligned, Stack_.Size).Size})
    , Body_(std::move(body))
    , Cont_(cont)
{
#if defined(VESKLER_ADDRESS_SANITIZER)
    // A pooled stack may still carry the poisoned frames of its last coroutine.
    const NStack::TWorkspace ws = allocator.Workspace(Stack_.Aligned, Stack_.Size);
    // Only the usable workspace is unpoisoned, the same region the machine context was given.
    __asan_unpoison_memory_region(ws.Data, ws.Size);
#endif
}

// A stack is freed only when allocation produced one (Aligned set).
NCoro::TTrampoline::~TTrampoline() {
    if (Stack_.Aligned) {
        Allocator_->DoFreeStack(Stack_);
    }
}

// An escaping exception is swallowed, so every body ends in Exit, which moves the coroutine to
// Finished_ and switches away for good.
void NCoro::TTrampoline::RunBody() noexcept {
    try {
        Body_(Cont_);
    } catch (...) {
        // An exception escaping a coroutine ends it like a return.
    }
    Cont_->Exit();
}

// RunBody never returns normally because Exit switches away; the abort catches the impossible case
// rather than running off the stack's entry frame.
void NCoro::TTrampoline::RunEntry() noexcept {
    RunBody();
    std::abort();
}

// Both stack canaries are checked on every switch, so an overflow or overwrite is caught at the
// next switch of that coroutine and reported with its name.
void NCoro::TTrampoline::SwitchTo(TMachineContext* target) noexcept {
    if (!Allocator_->CheckOverflow(Stack_.Aligned)) {
        FailAndAbort("library/cpp/coroutine/engine/trampoline", 42, "SwitchTo", "Stack_.LowerCanaryOk()",
                     " Stack overflow (%s)", Name_);
    }
    if (!Allocator_->CheckOverride(Stack_.Aligned, Stack_.Size)) {
        FailAndAbort("library/cpp/coroutine/engine/trampoline", 43, "SwitchTo", "Stack_.UpperCanaryOk()",
                     " Stack override (%s)", Name_);
    }
    Context_.SwitchTo(target);
}

// Coroutine -------------------------------------------------------------------

TCont::TCont(TContExecutor* executor, NCoro::NStack::IAllocator& allocator, size_t stackSize, TContBody body,
             const char* name)
    : Executor_(executor)
    , Name_(name)
    , Trampoline_(allocator, stackSize, std::move(body), this, name)
{
}

// The event lives on this stack, so it must leave the tree before returning. The coroutine is
// woken by WakeExpired (status ETIMEDOUT) or by Cancel, which puts it in Ready_ while the event
// stays in the tree.
int TCont::SleepUntil(ui64 deadline) {
    if (Cancelled_) {
        return ECANCELED;
    }
    NCoro::TContPollEvent event(this, deadline);
    Executor_->InsertWait(&event);
    Unlink();
    Executor_->RunScheduler();
    event.UnLink();  // a cancellation leaves it in the tree
    return Cancelled_ ? ECANCELED : event.Status();
}

// A deadline of 0 has always passed, so the first wake reports ETIMEDOUT (or ECANCELED) and the
// coroutine is then queued once more behind the others before the scheduler runs again.
void TCont::Yield() {
    if (SleepUntil(0) != 0) {
        Requeue();
        Executor_->RunScheduler();
    }
}

// Cancelled coroutines go to Ready_ and run in the current round; others go to ReadyNext_, which
// the scheduler appends only after Ready_ has drained.
void TCont::Requeue() noexcept {
    Scheduled_ = true;
    Unlink();
    if (Cancelled_) {
        Executor_->Ready_.PushBack(this);
    } else {
        Executor_->ReadyNext_.PushBack(this);
    }
}

// Cancelling twice does nothing. The running coroutine is not queued; it sees the flag at its next
// wait. A waiting one moves to Ready_ at once, its event still in the tree.
void TCont::Cancel() noexcept {
    if (Cancelled_) {
        return;
    }
    Cancelled_ = true;
    if (Executor_->Current_ != this) {
        Scheduled_ = true;
        Unlink();
        Executor_->Ready_.PushBack(this);
    }
}

// Switches to the scheduler context, where the top-level RunScheduler deletes the coroutine on its
// next loop, so nothing ever switches back here.
void TCont::Exit() noexcept {
    Unlink();
    Executor_->Finished_.PushBack(this);
    Trampoline_.SwitchTo(&Executor_->SchedulerContext_);
    FailAndAbort(ImplFile, 375, "Exit", "false", " can not return from exit");
}

// Executor --------------------------------------------------------------------

TContExecutor::TContExecutor(ui32 defaultStackSize, THolder<IPollerFace> poller, IScheduleHook* scheduleHook,
                             IPollHook* pollHook, EStackGuard guard, std::optional<TStackPoolSettings> poolSettings,
                             ITimeSource* timeSource)
    : Poller_(CheckedPoller(std::move(poller)))
    , ScheduleHook_(scheduleHook)
    , PollHook_(pollHook)
    , DefaultStackSize_(defaultStackSize)
    , Allocator_(NCoro::NStack::MakeAllocator(poolSettings, guard))
    , TimeSource_(timeSource)
    , OneShotArming_(Poller_->PollerType() == EContPoller::Epoll)
{
}

// Allocated_ counts coroutines created and not yet deleted by DeleteFinished; any left at
// destruction abort the process.
TContExecutor::~TContExecutor() {
    if (Allocated_ != 0) {
        FailAndAbort(ImplFile, 149, "~TContExecutor", "Allocated_ == 0", " leaked %u coroutines",
                     static_cast<unsigned>(Allocated_));
    }
    Events_.clear();
    Poller_.reset();
    WaitTree_.Detach();
}

// An injected time source overrides the poller's clock for every deadline and for LastPoll_.
ui64 TContExecutor::Now() const {
    if (TimeSource_) {
        return TimeSource_->Now();
    }
    return PollerNow();
}

// Wraps the function pointer and its argument into a body lambda.
TCont* TContExecutor::Create(TContFunc func, void* arg, const char* name) {
    return Create([func, arg](TCont* cont) { func(cont, arg); }, name);
}

// The count is raised before construction and lowered again if construction (e.g. stack
// allocation) throws, so it matches the live coroutines.
TCont* TContExecutor::Create(TContBody body, const char* name) {
    ++Allocated_;
    TCont* cont;
    try {
        cont = new TCont(this, *Allocator_, DefaultStackSize_, std::move(body), name);
    } catch (...) {
        --Allocated_;
        throw;
    }
    cont->Scheduled_ = true;
    ReadyNext_.PushBack(cont);
    return cont;
}

// Runs the scheduler on the calling stack (no Current_) until nothing is ready and nothing waits.
void TContExecutor::Execute(TContFunc func, void* arg) {
    Create(func, arg, "sys_main");
    RunScheduler();
}

void TContExecutor::DeleteFinished() noexcept {
    while (TCont* cont = Finished_.PopFront()) {
        delete cont;
        --Allocated_;
    }
}

// Returns the time to poll until: the earliest deadline if none has passed yet, otherwise now so
// the poll does not block. Tree deadlines 100 and 200: now 50 returns 100; now 150 wakes the first
// and returns 150.
ui64 TContExecutor::WakeExpired(ui64 now) noexcept {
    NCoro::TContPollEvent* event = WaitTree_.First();
    if (!event) {
        return now;
    }
    if (event->DeadLine() > now) {
        return event->DeadLine();
    }
    while (event && event->DeadLine() <= now) {
        // The successor is taken before UnLink, which removes the event from the tree being
        // walked.
        NCoro::TContPollEvent* next = WaitTree_.Next(event);
        event->SetStatus(ETIMEDOUT);
        event->UnLink();
        event->Cont()->Requeue();
        event = next;
    }
    return now;
}

// Each event's Data is the TFdWaitList given in Arm or Set. An error status wakes every wait on
// that list; otherwise only waits whose What overlaps the filter are woken. A woken wait leaves
// the tree but stays on the list.
void TContExecutor::Poll(ui64 deadline) {
    Events_.clear();
    Poller_->Wait(Events_, deadline);
    LastPoll_ = Now();
    ++Polls_;
    for (const TPollerEvent& event : Events_) {
        TFdWaitList* list = static_cast<TFdWaitList*>(event.Data);
        list->Waits.ForEach([&](NCoro::IPollEvent* wait) {
            if (event.Status != 0) {
                wait->OnPollEvent(event.Status);
            } else if (wait->What() & event.Filter) {
                wait->OnPollEvent(0);
            }
        });
        if (OneShotArming_) {
            RearmAfterEvent(list);
        }
    }
}

// With a coroutine caller, control leaves by switching to the next coroutine and resumes only when
// another scheduler switches back; on the top-level stack (caller null) it loops until nothing is
// ready or waiting.
void TContExecutor::RunScheduler() noexcept {
    try {
        TCont* const caller = Current_;
        TMachineContext* const context = caller ? caller->Trampoline_.Context() : &SchedulerContext_;
        for (;;) {
            if (ScheduleHook_ && Current_) {
                ScheduleHook_->OnUnschedule(*this);
            }
            // Before any wait: what a finished body holds (a connection's
            // socket, say) must not outlive it while nothing else happens.
            if (!Finished_.Empty()) {
                DeleteFinished();
            }
            // Polling is needed only while nothing is runnable this round and some wait exists;
            // with an empty tree ReadyNext_ is appended below instead.
            while (Ready_.Empty() && !WaitTree_.Empty()) {
                const ui64 now = Now();
                const ui64 next = WakeExpired(now);
                if (ReadyNext_.Empty()) {
                    if (PollHook_) {
                        PollHook_->OnPollEnter();
                    }
                    Poll(next);
                    if (PollHook_) {
                        PollHook_->OnPollLeave();
                    }
                } else {
                    // With work queued the poll is skipped unless 5000 units of Now have passed
                    // since the last one: LastPoll_ 1000, now 7000 gives due 6000 < 7000, so a
                    // poll with deadline now is made.
                    const ui64 due = DeadlineAfter(LastPoll_, 5000);
                    if (due < now) {
                        // Busy coroutines must not starve the descriptor waits.
                        if (PollHook_) {
                            PollHook_->OnPollEnter();
                        }
                        Poll(now);
                        if (PollHook_) {
                            PollHook_->OnPollLeave();
                        }
                    }
                }
                // Woken and new coroutines join this round, which ends the loop when any exist.
                Ready_.Append(ReadyNext_);
            }
            Ready_.Append(ReadyNext_);
            // Nothing runnable and nothing waiting: a coroutine caller hands control to the
            // top-level scheduler, which then stops too.
            if (Ready_.Empty()) {
                Current_ = nullptr;
                if (caller) {
                    context->SwitchTo(&SchedulerContext_);
                }
                break;
            }
            TCont* cont = Ready_.PopFront();
            if (ScheduleHook_) {
                ScheduleHook_->OnSchedule(*this, *cont);
            }
            Current_ = cont;
            cont->Scheduled_ = false;
            // The caller picked itself: returning resumes it on the stack already in use.
            if (cont == caller) {
                break;
            }
            // Saves the caller's (or the scheduler's) context and runs the chosen coroutine.
            context->SwitchTo(cont->Trampoline_.Context());
            if (caller) {
                break;
            }
        }
    } catch (...) {
        FailOnSchedulerException();
    }
}

// Waiting coroutines are cancelled first: Cancel leaves their events in the tree, so the walk with
// saved successors stays valid, and each wakes with ECANCELED.
void TContExecutor::CancelAll() noexcept {
    for (NCoro::TContPollEvent* event = WaitTree_.First(); event;) {
        NCoro::TContPollEvent* next = WaitTree_.Next(event);
        event->Cont()->Cancel();
        event = next;
    }
    Ready_.ForEach([](TCont* cont) { cont->Cancel(); });
    ReadyNext_.ForEach([](TCont* cont) { cont->Cancel(); });
    // The caller is in none of the lists while it runs; it is cancelled too and
    // sees it at its next wait.
    if (Current_) {
        Current_->Cancel();
    }
}

// Descriptor waits ------------------------------------------------------------

namespace {
    // Not woken yet: a woken wait has left the wait tree (a cancelled one
    // stays in it until its coroutine runs, and counts as pending).
    bool IsPending(NCoro::IPollEvent* wait) noexcept {
        // Every wait on a list is put there by WaitIoEvent, which takes a TFdEvent, so the
        // downcast holds.
        return static_cast<TFdEvent*>(wait)->TContPollEvent::IsInTree();
    }
}  // namespace

// Includes woken waits that are still listed, as the level-triggered path needs.
ui16 TContExecutor::TFdWaitList::Interest() noexcept {
    ui16 interest = 0;
    Waits.ForEach([&](NCoro::IPollEvent* wait) { interest |= wait->What(); });
    return interest;
}

ui16 TContExecutor::TFdWaitList::PendingInterest() noexcept {
    ui16 interest = 0;
    Waits.ForEach([&](NCoro::IPollEvent* wait) {
        if (IsPending(wait)) {
            interest |= wait->What();
        }
    });
    return interest;
}

// The first registration uses Set, later ones Rearm with PollModify; each is one-shot. Known and
// Armed change only after the poller call succeeds.
void TContExecutor::Arm(TFdWaitList* list, ui16 what) {
    const TPollerChange change{list->Fd, list, static_cast<ui16>(what | PollOneShot | (list->Known ? PollModify : 0))};
    if (list->Known) {
        Poller_->Rearm(change);
    } else {
        Poller_->Set(change);
    }
    list->Known = true;
    list->Armed = what;
}

void TContExecutor::RearmAfterEvent(TFdWaitList* list) noexcept {
    // The event disarmed the descriptor; the waits it did not wake need it again.
    list->Armed = 0;
    const ui16 pending = list->PendingInterest();
    if (!pending) {
        return;
    }
    // EIO stands in when the failure carries no system status.
    int status = EIO;
    try {
        Arm(list, pending);
        return;
    } catch (const TSystemError& e) {
        status = e.Status();
    } catch (...) {
    }
    // The descriptor was closed under these waits: nothing would wake them.
    list->Waits.ForEach([&](NCoro::IPollEvent* wait) {
        if (IsPending(wait)) {
            wait->OnPollEvent(status);
        }
    });
}

// The vector at least doubles when grown (size 10, fd 12 gives 20; fd 50 gives 51). Lists are
// owned by WaitLists_ and reused for later waits on the same number.
TContExecutor::TFdWaitList* TContExecutor::WaitListFor(int fd) {
    TFdWaitList** slot = nullptr;
    if (fd >= 0 && fd < SmallFdLimit) {
        if (static_cast<size_t>(fd) >= SmallFds_.size()) {
            SmallFds_.resize(std::max<size_t>(fd + 1, SmallFds_.size() * 2), nullptr);
        }
        slot = &SmallFds_[fd];
    } else {
        if (!LargeFds_) {
            LargeFds_ = MakeHolder<std::unordered_map<int, TFdWaitList*>>();
        }
        slot = &(*LargeFds_)[fd];
    }
    if (!*slot) {
        WaitLists_.push_back(MakeHolder<TFdWaitList>());
        WaitLists_.back()->Fd = fd;
        *slot = WaitLists_.back().get();
    }
    return *slot;
}

// Like WaitListFor but never creates a list.
TContExecutor::TFdWaitList* TContExecutor::FindWaitList(int fd) const noexcept {
    if (fd >= 0 && fd < SmallFdLimit) {
        return static_cast<size_t>(fd) < SmallFds_.size() ? SmallFds_[fd] : nullptr;
    }
    if (!LargeFds_) {
        return nullptr;
    }
    const auto found = LargeFds_->find(fd);
    return found == LargeFds_->end() ? nullptr : found->second;
}

// Stores Polls_ + 1 so that 0 keeps meaning no mark.
void TContExecutor::NoteLikelyEmpty(int fd) noexcept {
    if (TFdWaitList* list = FindWaitList(fd)) {
        list->LikelyEmptyAt = Polls_ + 1;
    }
}

// Takes and clears the mark. Noted at Polls_ 7 it holds 8: with no poll since and both queues
// empty it returns true; after one more poll, 8 != 9 and it returns false.
bool TContExecutor::TakeLikelyEmpty(int fd) noexcept {
    TFdWaitList* list = FindWaitList(fd);
    if (!list || list->LikelyEmptyAt == 0) {
        return false;
    }
    // A poll since may have brought data, and with other coroutines ready a
    // wrong guess would delay the read behind them.
    const bool fresh = list->LikelyEmptyAt == Polls_ + 1 && Ready_.Empty() && ReadyNext_.Empty();
    list->LikelyEmptyAt = 0;
    return fresh;
}

// Joins the wait tree by deadline and the descriptor's list, updates the poller registration, then
// runs other coroutines until this wait is woken.
int TContExecutor::WaitIoEvent(TFdEvent* event) {
    TCont* cont = event->Cont();
    if (cont->Cancelled()) {
        return ECANCELED;
    }
    TFdWaitList* list = WaitListFor(event->Fd());
    // A reused event may still be in the tree; it must not be inserted twice.
    event->TContPollEvent::UnLink();
    WaitTree_.Insert(event);
    cont->Unlink();
    // Interest before this wait is added decides whether the poller must change.
    const ui16 old = OneShotArming_ ? list->PendingInterest() : list->Interest();
    list->Waits.PushFront(event);
    const ui16 now = old | event->What();
    try {
        if (OneShotArming_) {
            // With no other wait pending the number may have been closed and
            // reused since it was armed, so it is armed again in any case.
            if (old == 0 || (now & ~list->Armed)) {
                Arm(list, now);
            }
        } else if (now != old) {
            // Level-triggered: a descriptor with earlier interest is modified, a new one added.
            Poller_->Set(TPollerChange{event->Fd(), list, static_cast<ui16>(now | (old ? PollModify : 0))});
        }
    } catch (...) {
        // On failure the wait leaves both the list and the tree, so no stale entry outlives the
        // event.
        event->NCoro::IPollEvent::Unlink();
        event->TContPollEvent::UnLink();
        throw;
    }
    RunScheduler();
    // Cancellation wins over any status set by a wake.
    return cont->Cancelled() ? ECANCELED : event->Status();
}

// An empty link means the event is on no list: never registered or already removed.
void TContExecutor::CancelIoWait(TFdEvent* event) noexcept {
    if (event->NCoro::IPollEvent::Empty()) {
        return;  // not registered
    }
    TFdWaitList* list = WaitListFor(event->Fd());
    if (OneShotArming_) {
        event->NCoro::IPollEvent::Unlink();
        // With nothing pending the registration stays: it fires at most once
        // more, and the next wait arms it anyway.
        const ui16 pending = list->PendingInterest();
        // Rearm only when the remaining interest differs, e.g. armed for read and write with only
        // a read wait left.
        if (pending && pending != list->Armed) {
            try {
                Arm(list, pending);
            } catch (...) {
                // Closed under its waits, as below.
            }
        }
        return;
    }
    // The interest is compared before and after removal; no interest left sends 0 to remove the
    // descriptor.
    const ui16 old = list->Interest();
    event->NCoro::IPollEvent::Unlink();
    const ui16 now = list->Interest();
    if (now != old) {
        try {
            Poller_->Set(TPollerChange{event->Fd(), list, static_cast<ui16>(now ? now | PollModify : 0)});
        } catch (...) {
            // The descriptor was closed under its waits; the kernel has dropped it already.
        }
    }
}

// Takes the wait off its descriptor list before the event's memory goes.
TFdEvent::~TFdEvent() {
    Cont()->Executor()->CancelIoWait(this);
}

// Leaves the tree, so it stops counting as pending, but stays on the descriptor list until
// destroyed.
void TFdEvent::OnPollEvent(int status) noexcept {
    SetStatus(status);
    TContPollEvent::UnLink();
    Cont()->Requeue();
}
