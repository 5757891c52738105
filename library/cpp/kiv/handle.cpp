#include "library/cpp/kiv/handle.h"

namespace NKiv {
    namespace {
        // Drops the reference a handle held on its waiter.
        void DropWaiter(TWaitQueue* waiter) noexcept {
            if (waiter) {
                waiter->UnRef();
            }
        }
    }  // namespace

    ui64 DeadlineAfter(ui64 timeout) noexcept {
        const ui64 now = NowMicroSeconds();
        return timeout > NoDeadline - now ? NoDeadline : now + timeout;
    }

    void TWaitQueue::Notify(TWaitHandle* handle) {
        Queue_.Enqueue(handle);
        Event_.Signal();
    }

    THandle::THandle(IAnswerCallback* callback, const TServiceStatRef& stat) : Callback_(callback) {
        if (stat) {
            StatGuard_ = MakeHolder<TStatGuard>(stat);
            stat->OnBegin();
        }
    }

    THandle::~THandle() {
        if (IAnswerCallback* callback = Callback_.load(std::memory_order_acquire)) {
            callback->OnHandleDestroyed(this);
        }
        // A handle dropped without an answer counts as a failed request.
        if (StatGuard_ && StatGuard_->Settle()) {
            StatGuard_->Stat->OnFail();
        }
        StatGuard_.reset();
        delete Answer_.exchange(nullptr, std::memory_order_acq_rel);
        DropWaiter(Waiter.exchange(nullptr, std::memory_order_acq_rel));
    }

    bool THandle::MessageSentCompletely() noexcept {
        return true;
    }

    void THandle::Cancel() noexcept {
        if (StatGuard_ && StatGuard_->Settle()) {
            StatGuard_->Stat->OnCancel();
        }
    }

    void THandle::Notify(TResponseRef& answer) {
        if (StatGuard_ && StatGuard_->Settle()) {
            if (!answer || answer->Error) {
                StatGuard_->Stat->OnFail();
            } else {
                StatGuard_->Stat->OnSuccess();
            }
        }

        answer.reset(Answer_.exchange(answer.release(), std::memory_order_acq_rel));

        if (IAnswerCallback* callback = Callback_.load(std::memory_order_acquire)) {
            callback->OnAnswer(this);
        }

        // Signalled before the waiter is taken; Wait registers before it reads
        // the flag, so at least one side pushes the handle.
        IsSignalled.store(1, std::memory_order_seq_cst);
        if (TWaitQueue* waiter = Waiter.exchange(nullptr, std::memory_order_seq_cst)) {
            try {
                waiter->Notify(this);
            } catch (...) {
                waiter->UnRef();
                throw;
            }
            waiter->UnRef();
        }
    }

    bool THandle::Wait(TResponseRef& out, ui64 deadline) {
        if (IsSignalled.load(std::memory_order_seq_cst)) {
            // Answered already: nothing to sleep on, so no queue is needed.
            DropWaiter(Waiter.exchange(nullptr, std::memory_order_seq_cst));
            TakeAnswer(out);
            return true;
        }

        // Register, then look again: Notify signals before it takes the waiter,
        // so at least one side pushes the handle.
        TIntrusivePtr<TWaitQueue> queue(new TWaitQueue());
        queue->Ref();
        DropWaiter(Waiter.exchange(queue.Get(), std::memory_order_seq_cst));
        if (IsSignalled.load(std::memory_order_seq_cst)) {
            if (TWaitQueue* waiter = Waiter.exchange(nullptr, std::memory_order_seq_cst)) {
                waiter->Notify(this);
                waiter->UnRef();
            }
        }

        for (;;) {
            TWaitHandle* signalled = nullptr;
            if (queue->Pop(signalled)) {
                // Both sides may have pushed the handle; the copies mean nothing more.
                while (queue->Pop(signalled)) {
                }
                break;
            }
            if (!queue->WaitUntil(deadline)) {
                // The handle keeps the queue registered until it is answered or destroyed.
                return false;
            }
        }
        queue.Reset();
        TakeAnswer(out);
        return true;
    }

    void THandle::TakeAnswer(TResponseRef& out) {
        if (IAnswerCallback* callback = Callback_.exchange(nullptr, std::memory_order_acq_rel)) {
            callback->OnWaitDone();
        }
        TResponse* answer = Answer_.exchange(nullptr, std::memory_order_acq_rel);
        if (out.get() != answer) {
            out.reset(answer);
        }
    }

    TNotifyHandle::TNotifyHandle(const TMessage& message, IAnswerCallback* callback, const TServiceStatRef& stat)
        : THandle(callback, stat)
        , Message_(message)
        , StartTime_(NowMicroSeconds()) {
    }

    void TNotifyHandle::NotifyError(THolder<TResponseError> error) {
        NotifyResponse(TString(), TString(), EmptyHeadersInstance(), std::move(error));
    }

    void TNotifyHandle::NotifyErrorText(const TString& text) {
        auto error = MakeHolder<TResponseError>();
        error->Type = TResponseError::Failed;
        error->Text = text;
        NotifyError(std::move(error));
    }

    void TNotifyHandle::NotifyData(const TString& data, const TString& firstLine, const THttpHeaderList& headers) {
        NotifyResponse(data, firstLine, headers, nullptr);
    }

    void TNotifyHandle::NotifyResponse(TString data, TString firstLine, const THttpHeaderList& headers,
                                       THolder<TResponseError> error) {
        const ui64 now = NowMicroSeconds();
        auto answer = MakeHolder<TResponse>();
        answer->Request = Message_;
        answer->Data = std::move(data);
        answer->Duration = now > StartTime_ ? now - StartTime_ : 0;
        answer->FirstLine = std::move(firstLine);
        answer->Headers = headers;
        answer->Error = std::move(error);
        Notify(answer);
        // `answer` now holds what was stored before, normally nothing.
    }

    void TSimpleHandle::Cancel() noexcept {
        Cancelled_.store(1, std::memory_order_release);
        THandle::Cancel();
    }
}  // namespace NKiv
