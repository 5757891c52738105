#pragma once

// The client handle of one request: the transport answers it exactly once,
// the caller waits on it with a deadline.
//
//   NKiv::THandleRef handle = NKiv::Request(message);
//   NKiv::TResponseRef answer;
//   if (!handle->Wait(answer, NKiv::DeadlineAfter(3000000))) { ... timed out ... }
//   if (answer && answer->Error) { ... failed: answer->Error->Text ... }
//
// Order of an answer: statistics settled, answer stored, callback called,
// handle signalled, waiter woken. No lock is taken on any of these steps.

#include <atomic>

#include "library/cpp/kiv/message.h"
#include "library/cpp/kiv/stat.h"
#include "library/cpp/lockfree/queue.h"
#include "util/generic/ptr.h"
#include "util/generic/refcount.h"
#include "util/system/event.h"

namespace NKiv {
    class THandle;

    // Deadlines are absolute microseconds of NowMicroSeconds's clock; all ones means none.
    inline constexpr ui64 NoDeadline = ~ui64(0);
    // Now plus `timeout` microseconds, saturating to NoDeadline.
    ui64 DeadlineAfter(ui64 timeout) noexcept;

    // The optional client callback of a handle (not owned by it).
    class IAnswerCallback {
    public:
        virtual ~IAnswerCallback() = default;
        // The answer is stored; the handle is not signalled yet.
        virtual void OnAnswer(THandle* handle) = 0;
        // A Wait succeeded; the handle forgets the callback afterwards.
        virtual void OnWaitDone() = 0;
        // The handle is being destroyed while it still knows the callback.
        virtual void OnHandleDestroyed(THandle* handle) = 0;
    };

    // The queue one waiting call sleeps on; answered handles are pushed onto it.
    class alignas(64) TWaitQueue: public TThrRefBase {
    public:
        // The signalling part of every handle.
        struct TWaitHandle {
            TWaitHandle() noexcept = default;
            TWaitHandle(const TWaitHandle&) = delete;
            TWaitHandle& operator=(const TWaitHandle&) = delete;

            // 0 until an answer is stored, then 1 for good.
            std::atomic<ui64> IsSignalled{0};
            // The queue of the thread waiting on this handle, holding a reference;
            // changed only by exchange.
            std::atomic<TWaitQueue*> Waiter{nullptr};
        };

        // Pushes an answered handle and wakes the waiting thread.
        void Notify(TWaitHandle* handle);
        // Takes the oldest pushed handle; false when none is there.
        bool Pop(TWaitHandle*& handle) noexcept { return Queue_.Dequeue(&handle); }
        // Sleeps until a push or the deadline; false on time-out.
        bool WaitUntil(ui64 deadline) noexcept { return Event_.WaitUntil(deadline); }

    private:
        TLockFreeQueue<TWaitHandle*> Queue_;
        TEvent Event_{TEvent::ResetAuto};
    };

    // Links a handle to the statistics of its address; settled exactly once,
    // by an answer, a cancel or the handle's end.
    struct TStatGuard {
        explicit TStatGuard(TServiceStatRef stat) noexcept : Stat(std::move(stat)) {}

        // True for the one caller that settles the guard.
        bool Settle() noexcept {
            ui64 active = 1;
            return Active.compare_exchange_strong(active, 0, std::memory_order_acq_rel);
        }

        TServiceStatRef Stat;
        std::atomic<ui64> Active{1};
    };

    // A request's handle, shared by the caller and the transport. Dropping the
    // caller's reference does not cancel the request.
    class THandle: public TThrRefBase, public TWaitQueue::TWaitHandle {
    public:
        ~THandle() override;

        // Waits for the answer until `deadline` (microseconds since the epoch,
        // NoDeadline for none). On time-out returns false and leaves `out` as it
        // was. On success moves the answer into `out`, destroying what `out`
        // held, and returns true; a second successful Wait leaves `out` empty.
        bool Wait(TResponseRef& out, ui64 deadline);

        // Whether the request bytes are all written; true unless a transport knows better.
        virtual bool MessageSentCompletely() noexcept;
        // Settles the statistics as cancelled. Produces no answer by itself;
        // transports that can stop a request answer it from their override.
        virtual void Cancel() noexcept;

        // Answered already (the answer may have been taken by a Wait).
        bool IsAnswered() const noexcept { return IsSignalled.load(std::memory_order_acquire) != 0; }

    protected:
        THandle(IAnswerCallback* callback, const TServiceStatRef& stat);

        // Stores `answer`, handing back whatever was stored before, and wakes the waiter.
        void Notify(TResponseRef& answer);

    private:
        // The end of a successful Wait: the callback learns of it, the answer moves out.
        void TakeAnswer(TResponseRef& out);

    protected:

        std::atomic<IAnswerCallback*> Callback_;
        // Exchanged whole, so a late second answer and a Wait never share one.
        std::atomic<TResponse*> Answer_{nullptr};
        THolder<TStatGuard> StatGuard_;
    };

    using THandleRef = TIntrusivePtr<THandle>;

    // A handle that keeps a copy of its message and builds answers from it.
    class TNotifyHandle: public THandle {
    public:
        // Starts the clock; with statistics, counts the request as begun.
        TNotifyHandle(const TMessage& message, IAnswerCallback* callback, const TServiceStatRef& stat);

        using THandle::Notify;
        // Answers with the error and empty data.
        void NotifyError(THolder<TResponseError> error);
        // Answers with the error {Failed, 0, text, 0}.
        void NotifyErrorText(const TString& text);
        // Answers with data, an HTTP first line (empty for other transports)
        // and a copy of the headers (EmptyHeadersInstance when there are none).
        // The data is taken by value, so a caller done with its text can move it in.
        void NotifyData(TString data, const TString& firstLine, const THttpHeaderList& headers);

        const TMessage& Message() const noexcept { return Message_; }
        ui64 StartTime() const noexcept { return StartTime_; }

        // Answers with a response that is also an error (an HTTP status
        // outside the success range): data, first line, headers and the error.
        void NotifyResponse(TString data, TString firstLine, const THttpHeaderList& headers,
                            THolder<TResponseError> error);

    private:

        const TMessage Message_;
        const ui64 StartTime_;
    };

    // A notify handle with the two words most transports need.
    class TSimpleHandle: public TNotifyHandle {
    public:
        TSimpleHandle(const TMessage& message, IAnswerCallback* callback, const TServiceStatRef& stat)
            : TNotifyHandle(message, callback, stat) {}

        // The transport has written every request byte.
        void SetSent() noexcept { Sent_.store(1, std::memory_order_release); }
        bool MessageSentCompletely() noexcept override { return Sent_.load(std::memory_order_acquire) != 0; }

        // Marks the request cancelled and settles the statistics; answers nothing.
        void Cancel() noexcept override;
        bool Canceled() const noexcept { return Cancelled_.load(std::memory_order_acquire) != 0; }

    private:
        std::atomic<ui64> Sent_{0};
        std::atomic<ui64> Cancelled_{0};
    };
}  // namespace NKiv
