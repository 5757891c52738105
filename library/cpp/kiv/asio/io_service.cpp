/*
 * Runs the event loop of TIOService on one thread with an epoll poller. Operations from any thread
 * go into a queue, and an eventfd interrupter wakes a sleeping poll. The loop drains the queue,
 * attaching each operation to its descriptor's handler, its timer or the deadline tree. Each
 * TPollFdEventHandler keeps read and write lists and runs them on readiness, parking finished
 * operations until SettleHandler updates the poller interest and deletes them. Deadlines are
 * expired after each wake, and Abort and the destructor complete whatever is left with ECANCELED.
 */
#include "library/cpp/kiv/asio/io_service.h"

#include <sys/socket.h>

#include <cerrno>

#include "library/cpp/kiv/asio/io_service_impl.h"
#include "library/cpp/kiv/asio/poll_interrupter.h"
#include "util/generic/exception.h"

namespace NAsio {
    static_assert(sizeof(TFuncOperation) <= NOperationCache::BlockSize, "posts would bypass the operation cache");

    namespace {
        class TAbortOperation final: public TNoneOperation {
        public:
            explicit TAbortOperation(TIOService::TImpl& service) noexcept : Service_(service) {}

            // Runs DoAbort on the loop thread once the queue reaches this operation.
            bool Perform(TErrorCode) override {
                Service_.DoAbort();
                return true;
            }

        private:
            TIOService::TImpl& Service_;
        };

        // The eventfd's handler: one unit taken per readiness, registered for
        // the whole run of the loop.
        class TInterrupterHandler final: public TPollFdEventHandler {
        public:
            using TPollFdEventHandler::TPollFdEventHandler;

            // Only a clean read readiness resets the interrupter; an error code leaves it alone.
            void OnEvents(TErrorCode code, ui16 directions) override {
                if (code == 0 && (directions & PollRead)) {
                    ResetInterrupt(Fd);
                }
            }

            // Returning false tells SettleHandler the interest never changes, so the interrupter
            // is never unregistered or deleted there.
            bool UpdateInterest() noexcept override { return false; }
        };

        // A poller error or hang-up: what the socket itself says, when it says something.
        TErrorCode PendingSocketError(int fd, TErrorCode code) noexcept {
            int error = 0;
            socklen_t len = sizeof(error);
            // An SO_ERROR of 0 also replaces the poller's code, so a hang-up with no pending
            // socket error reaches the handlers as 0. Only a failing getsockopt keeps the poller's
            // code.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0) {
                return error;
            }
            return code;
        }
    }  // namespace

    // Orders the deadline tree by deadline, breaking ties by address so that two distinct
    // operations with equal deadlines never compare equal.
    bool TOperationCompare::Compare(const TOperation& a, const TOperation& b) noexcept {
        if (a.Deadline != b.Deadline) {
            return a.Deadline < b.Deadline;
        }
        return std::less<const TOperation*>()(&a, &b);
    }

    void TOperation::Attach(TIOService::TImpl&) {
    }

    void TOperation::Retire(TIOService::TImpl&) {
    }

    // Adds the operation to its descriptor's handler for its direction, creating the handler on
    // first use. The poller interest is widened only when this direction was not watched yet.
    void TFdOperation::Attach(TIOService::TImpl& service) {
        if (Fd < 0) {
            // A negative descriptor fails at once with EBADF, and the holder deletes the operation
            // after Perform.
            THolder<TOperation> self(this);
            Perform(EBADF);
            return;
        }
        TPollFdEventHandler*& slot = service.HandlerSlot(Fd);
        if (!slot) {
            slot = new TPollFdEventHandler(Fd, service);
        }
        // Slot keeps the address of the table entry rather than the handler, so Retire sees null
        // once the handler has been deleted.
        Slot = &slot;
        TPollFdEventHandler& handler = *slot;
        handler.Lists[Direction].push_back(this);
        const ui16 bit = Direction == Write ? PollWrite : PollRead;
        if (handler.Interest & bit) {
            return;
        }
        try {
            service.SetInterest(handler, handler.Interest | bit);
        } catch (const TSystemError& error) {
            // A descriptor the poller refuses: the operation fails instead of
            // waiting for ever.
            handler.Lists[Direction].pop_back();
            THolder<TOperation> self(this);
            if (handler.Empty() && handler.Interest == 0) {
                slot = nullptr;
                delete &handler;
            }
            Perform(error.Status());
        }
    }

    // Called from ExpireDeadlines: moves a still-waiting operation to Finished and lets
    // SettleHandler narrow the interest and delete it. An operation no longer in the list, because
    // it already ran, is left alone.
    void TFdOperation::Retire(TIOService::TImpl& service) {
        TPollFdEventHandler* handler = *Slot;
        if (!handler) {
            return;
        }
        auto& list = handler->Lists[Direction];
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == this) {
                list.erase(it);
                handler->Finished.push_back(this);
                service.SettleHandler(*Slot);
                return;
            }
        }
    }

    TPollFdEventHandler::~TPollFdEventHandler() {
        // A handler owns every operation in its lists, so deleting the handler deletes them all.
        for (auto* list : {&Lists[0], &Lists[1], &Finished}) {
            for (TFdOperation* op : *list) {
                delete op;
            }
        }
    }

    // An operation returning false stays for the next readiness. A completed one moves to Finished
    // unless it asked to be kept, in which case it stays and takes its next deadline. Indexing is
    // used because erase shifts the rest of the list down.
    void TPollFdEventHandler::RunList(TVector<TFdOperation*>& list, TErrorCode code) {
        for (size_t i = 0; i < list.size();) {
            TFdOperation* op = list[i];
            if (!op->Perform(code)) {
                ++i;
            } else if (!op->KeepRequested) {
                Finished.push_back(op);
                list.erase(list.begin() + i);
            } else {
                Service.KeepOperation(*op);
                ++i;
            }
        }
    }

    void TPollFdEventHandler::OnEvents(TErrorCode code, ui16 directions) {
        // An error goes to both lists, whatever directions were reported.
        if (code != 0) {
            RunList(Lists[TFdOperation::Read], code);
            RunList(Lists[TFdOperation::Write], code);
            return;
        }
        if (directions & PollRead) {
            RunList(Lists[TFdOperation::Read], 0);
        }
        if (directions & PollWrite) {
            RunList(Lists[TFdOperation::Write], 0);
        }
    }

    bool TPollFdEventHandler::UpdateInterest() noexcept {
        // A direction is watched while its list is non-empty. The new value is left in Interest
        // and the return says whether it changed, for SettleHandler to act on.
        const ui16 interest = (Lists[0].empty() ? 0 : PollRead) | (Lists[1].empty() ? 0 : PollWrite);
        const bool changed = interest != Interest;
        Interest = interest;
        return changed;
    }

    void TTimer::CancelAll() {
        // The set is swapped out before iterating. Each operation is deleted after its completion,
        // and PendingTimerOps drops by one per operation.
        THashSet<TTimerDeadlineOperation*> ops;
        ops.swap(Ops);
        for (TTimerDeadlineOperation* op : ops) {
            THolder<TOperation> holder(op);
            --Service.PendingTimerOps;
            op->Perform(ECANCELED);
        }
    }

    void TTimerDeadlineOperation::Attach(TIOService::TImpl& service) {
        // Counted only on first insertion, so a repeated attach is counted once.
        if (Timer_->Ops.insert(this).second) {
            ++service.PendingTimerOps;
        }
    }

    void TTimerDeadlineOperation::Retire(TIOService::TImpl& service) {
        // Retire deletes the operation whether or not the timer still listed it.
        if (Timer_->Ops.erase(this)) {
            --service.PendingTimerOps;
        }
        delete this;
    }

    TIOService::TImpl::TImpl()
        : Poller_(IPollerFace::Construct(EContPoller::Epoll))
        , Interrupter_(MakePollInterrupter()) {
    }

    TIOService::TImpl::~TImpl() {
        // Whatever is still queued completes with ECANCELED; a timer dropped by
        // a completion queues its own unregistration, so repeat until quiet.
        for (;;) {
            bool any = false;
            TOperation* raw;
            while (Queue_.Pop(&raw)) {
                any = true;
                THolder<TOperation> op(raw);
                // Exceptions from completions are swallowed so the destructor can go on.
                try {
                    op->Perform(ECANCELED);
                } catch (...) {
                }
            }
            Deadlines_.Detach();
            if (!Timers_.empty()) {
                any = true;
                THashSet<TTimer*> timers;
                timers.swap(Timers_);
                for (TTimer* timer : timers) {
                    delete timer;
                }
            }
            if (!any) {
                break;
            }
        }
        // Handlers go last; deleting them deletes their remaining fd operations without completing
        // them.
        Handlers_.ForEach([](TPollFdEventHandler*& handler) {
            delete handler;
            handler = nullptr;
        });
        ClosePollInterrupter(Interrupter_);
    }

    void TIOService::TImpl::Wake() noexcept {
        // Still set: the loop has not cleared it for its next drain, and that
        // drain (which comes after the clear) finds what was pushed before.
        if (HasOperations_.load(std::memory_order_seq_cst)) {
            return;
        }
        HasOperations_.store(1, std::memory_order_seq_cst);
        // Only one interrupt is sent per sleep: Woken_ stays 1 until the loop clears it after
        // waking, and nothing is sent while no thread is inside the wait section.
        if (Sleepers_.load(std::memory_order_seq_cst) == 1 && !Woken_.exchange(1, std::memory_order_seq_cst)) {
            Interrupt(Interrupter_);
        }
    }

    void TIOService::TImpl::PushOperation(THolder<TOperation> op) {
        // Ownership passes to the queue before Wake, so the loop may pop and run the operation at
        // any point after the push.
        Queue_.Push(op.release());
        Wake();
    }

    void TIOService::TImpl::Post(std::function<void()> func) {
        PushOperation(MakeHolder<TFuncOperation>(std::move(func)));
    }

    void TIOService::TImpl::Abort() {
        AbortRequested_.store(1, std::memory_order_seq_cst);
        PushOperation(MakeHolder<TAbortOperation>(*this));
    }

    void TIOService::TImpl::RemoveWork() noexcept {
        // Only the last guard to go wakes the loop, so it can recheck its exit condition.
        if (WorkCount_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
            Wake();
        }
    }

    // Tells the poller the new interest and passes the handler's slot as the event data. It then
    // tracks changes between zero and nonzero interest in RegisteredFds, which the loop's exit
    // test reads. If the poller throws, nothing here has changed.
    void TIOService::TImpl::SetInterest(TPollFdEventHandler& handler, ui16 interest) {
        Poller_->Set(TPollerChange{handler.Fd, &HandlerSlot(handler.Fd), interest});
        if (handler.Interest == 0 && interest != 0) {
            NoteDescriptor(handler.Fd);
            ++RegisteredFds;
        } else if (handler.Interest != 0 && interest == 0) {
            --RegisteredFds;
        }
        handler.Interest = interest;
    }

    // Applies an interest change computed by UpdateInterest, then deletes the handler's finished
    // operations, newest first.
    void TIOService::TImpl::SettleHandler(TPollFdEventHandler*& slot) {
        TPollFdEventHandler* handler = slot;
        if (!handler) {
            return;
        }
        const ui16 before = handler->Interest;
        if (handler->UpdateInterest()) {
            const ui16 after = handler->Interest;
            // Interest is put back to the old value because SetInterest compares old with new to
            // count registrations.
            handler->Interest = before;
            if (after == 0) {
                // Unregistered before its operations go, which may close the descriptor.
                SetInterest(*handler, 0);
                slot = nullptr;
                delete handler;
                return;
            }
            try {
                SetInterest(*handler, after);
            } catch (const TSystemError&) {
                // The descriptor is gone; its operations learn of it from their deadlines or a cancel.
                handler->Interest = after;
            }
        }
        TVector<TFdOperation*> finished;
        finished.swap(handler->Finished);
        while (!finished.empty()) {
            delete finished.back();
            finished.pop_back();
        }
    }

    // Reinserts the operation at its current deadline; an operation without a deadline is only
    // removed.
    void TIOService::TImpl::InsertDeadline(TOperation& op) noexcept {
        if (op.IsInTree()) {
            Deadlines_.Erase(&op);
        }
        if (op.Deadline != NoDeadline) {
            Deadlines_.Insert(&op);
        }
    }

    // A kept operation moves in the deadline tree only when its next deadline differs from the
    // current one.
    void TIOService::TImpl::KeepOperation(TOperation& op) noexcept {
        op.KeepRequested = false;
        if (op.Deadline != op.NextDeadline) {
            op.Deadline = op.NextDeadline;
            InsertDeadline(op);
        }
    }

    void TIOService::TImpl::UnregisterTimer(TTimer* timer) {
        // Only a registered timer is deleted: one that the service's end
        // deleted already is not touched again.
        if (Timers_.erase(timer)) {
            delete timer;
        }
    }

    // Cancels everything on the loop thread: first each descriptor handler except the interrupter,
    // then every timer's waits, then whatever was queued meanwhile.
    void TIOService::TImpl::DoAbort() {
        Aborted_ = true;
        // Scans every descriptor number up to the highest ever noted, since handlers are looked up
        // by number.
        for (int fd = 0; fd <= HighestFd_; ++fd) {
            TPollFdEventHandler** slot = Handlers_.Find(ui64(fd));
            if (slot && *slot && fd != Interrupter_) {
                // Out of the poller before its operations complete: their
                // owners may close the descriptor as soon as they learn of it.
                if ((*slot)->Interest != 0) {
                    try {
                        SetInterest(**slot, 0);
                    } catch (const TSystemError&) {
                    }
                }
                (*slot)->OnEvents(ECANCELED, PollRead | PollWrite);
                SettleHandler(*slot);
            }
        }
        TVector<TTimer*> timers(Timers_.begin(), Timers_.end());
        for (TTimer* timer : timers) {
            timer->CancelAll();
        }
        TOperation* raw;
        while (Queue_.Pop(&raw)) {
            THolder<TOperation> op(raw);
            op->Perform(ECANCELED);
        }
    }

    // Pops each queued operation. A speculative one is tried at once and deleted if it completes.
    // What remains gets its deadline into the tree and is attached, and from then on its attach
    // target owns it.
    void TIOService::TImpl::Drain() {
        NOperationCache::TReleaseBatch released;
        TOperation* raw;
        while (Queue_.Pop(&raw)) {
            THolder<TOperation> op(raw);
            if (op->Speculative) {
                // After an abort, speculative attempts complete as cancelled.
                if (op->Perform(Aborted_ ? ECANCELED : 0)) {
                    continue;
                }
                if (!op->KeepRequested) {
                    op->Deadline = op->NextDeadline;
                }
            }
            if (op->Deadline != NoDeadline) {
                InsertDeadline(*op);
            }
            op.release()->Attach(*this);
        }
    }

    // Expires operations in deadline order up to the current time. Each gets ETIMEDOUT and is then
    // either kept with its next deadline or retired.
    void TIOService::TImpl::ExpireDeadlines() {
        TOperation* op = Deadlines_.First();
        while (op) {
            if (op->Deadline > PollerNow()) {
                break;
            }
            // The successor is taken before Perform. When there is none, the scan restarts from
            // the first entry, since keeping an operation may have reinserted it.
            TOperation* next = Deadlines_.Next(op);
            op->Perform(ETIMEDOUT);
            if (op->KeepRequested) {
                KeepOperation(*op);
            } else {
                op->Retire(*this);
            }
            op = next ? next : Deadlines_.First();
        }
    }

    // Registers the interrupter for reading at the start of each run, replacing any handler left
    // over. It counts as the one registered descriptor that does not keep the loop alive.
    void TIOService::TImpl::RegisterInterrupter() {
        TPollFdEventHandler*& slot = HandlerSlot(Interrupter_);
        delete slot;
        slot = new TInterrupterHandler(Interrupter_, *this);
        NoteDescriptor(Interrupter_);
        Poller_->Set(TPollerChange{Interrupter_, &slot, PollRead});
        slot->Interest = PollRead;
        RegisteredFds = 1;
    }

    void TIOService::TImpl::Run() {
        RegisterInterrupter();
        TVector<TPollerEvent> events;
        ui64 waitDeadline = 0;
        // Starts set, so the first pass drains whatever was queued before Run.
        HasOperations_.store(1, std::memory_order_seq_cst);
        while (!Aborted_) {
            // Exits when nothing can produce work: no guards, no descriptor besides the
            // interrupter, no timer waits and nothing queued.
            if (WorkCount_.load(std::memory_order_seq_cst) == 0 && RegisteredFds <= 1 && PendingTimerOps == 0 &&
                HasOperations_.load(std::memory_order_seq_cst) == 0) {
                break;
            }
            // The sleeper count goes up before has-operations is read, and a
            // poster sets has-operations before it reads the count: either the
            // loop sees the work or the poster sees the sleeper and wakes it.
            Sleepers_.fetch_add(1, std::memory_order_seq_cst);
            if (HasOperations_.load(std::memory_order_seq_cst) == 0) {
                Poller_->Wait(events, waitDeadline);
            }
            // Before the sleeper count goes down: a poster that still sees
            // the old wake-up pending has its operation found below.
            Woken_.store(0, std::memory_order_seq_cst);
            Sleepers_.fetch_sub(1, std::memory_order_seq_cst);

            if (!events.empty()) {
                for (const TPollerEvent& event : events) {
                    // An abort run by a handler or a drain stops processing of the rest of the
                    // batch.
                    if (Aborted_) {
                        break;
                    }
                    // The event data is the address of the handler's slot, so a handler deleted
                    // earlier in this batch shows up as null.
                    auto& slot = *static_cast<TPollFdEventHandler**>(event.Data);
                    TPollFdEventHandler* handler = slot;
                    if (!handler) {
                        continue;
                    }
                    // EIO from the poller is replaced by the socket's own error.
                    const TErrorCode code =
                        event.Status == EIO ? PendingSocketError(handler->Fd, event.Status) : event.Status;
                    handler->OnEvents(code, event.Filter);
                    SettleHandler(slot);
                    // Draining after each event lets operations queued by a handler attach before
                    // the batch's later events run.
                    if (HasOperations_.load(std::memory_order_seq_cst)) {
                        HasOperations_.store(0, std::memory_order_seq_cst);
                        Drain();
                    }
                }
                events.clear();
            } else if (HasOperations_.load(std::memory_order_seq_cst)) {
                HasOperations_.store(0, std::memory_order_seq_cst);
                Drain();
            }
            if (Aborted_) {
                break;
            }
            ExpireDeadlines();
            // The next poll waits until the earliest deadline, or with NoDeadline when the tree is
            // empty.
            waitDeadline = Deadlines_.Empty() ? NoDeadline : Deadlines_.First()->Deadline;
        }
        // Takes the interrupter out of the poller and out of RegisteredFds. Its handler stays
        // until RegisterInterrupter or the destructor deletes it.
        Poller_->Set(TPollerChange{Interrupter_, nullptr, 0});
        --RegisteredFds;
    }

    TIOService::TWorkGuard::TWorkGuard(TIOService& service) noexcept
        : Service_(service.GetImpl()) {
        Service_.AddWork();
    }

    TIOService::TWorkGuard::~TWorkGuard() {
        Service_.RemoveWork();
    }

    TIOService::TIOService()
        : Impl_(MakeHolder<TImpl>()) {
    }

    TIOService::~TIOService() = default;

    void TIOService::Post(std::function<void()> func) {
        Impl_->Post(std::move(func));
    }

    void TIOService::Run() {
        Impl_->Run();
    }

    void TIOService::Abort() {
        Impl_->Abort();
    }
}  // namespace NAsio
