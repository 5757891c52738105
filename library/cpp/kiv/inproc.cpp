#include "library/cpp/kiv/inproc.h"

#include <sched.h>

#include <atomic>

#include "util/generic/exception.h"
#include "util/generic/singleton.h"
#include "util/stream/debug.h"

namespace NKiv {
    namespace {
        // The server table, one entry per port. It is static storage that is
        // never freed, so a requester that outlives the protocol object at exit
        // still clears a live entry.
        struct TServerEntry {
            std::atomic<IOnRequest*> Callback{nullptr};
            // Requests being handed to Callback right now: a requester being
            // destroyed waits for them, so no call reaches a freed server.
            std::atomic<ui64> Dispatching{0};
        };

        constinit TServerEntry Servers[65536];

        std::atomic<ui64> DroppedReplies{0};

        class TInprocHandle: public TNotifyHandle {
        public:
            TInprocHandle(const TMessage& message, IAnswerCallback* callback, const TServiceStatRef& stat)
                : TNotifyHandle(message, callback, stat) {}

            // True for the one attempt that may answer; later ones are counted as dropped.
            bool TakeReply() noexcept {
                if (Replies_.fetch_add(1, std::memory_order_acq_rel) == 0) {
                    return true;
                }
                DroppedReplies.fetch_add(1, std::memory_order_relaxed);
                return false;
            }

            bool Canceled() const noexcept { return Cancelled_.load(std::memory_order_acquire) != 0; }

            void Cancel() noexcept override {
                THandle::Cancel();
                Cancelled_.store(1, std::memory_order_release);
                if (!TakeReply()) {
                    return;
                }
                try {
                    auto error = MakeHolder<TResponseError>();
                    error->Type = TResponseError::Cancelled;
                    error->Text = CanceledText();
                    NotifyError(std::move(error));
                } catch (...) {
                    *DebugOutputStream() << "inproc canc. " << CurrentExceptionText() << "\n";
                    DebugOutputStream()->Flush();
                }
            }

        private:
            std::atomic<ui64> Cancelled_{0};
            std::atomic<ui64> Replies_{0};
        };

        class TRequest: public IRequest {
        public:
            // Arrives the moment the handle starts: the clock is read once for both.
            explicit TRequest(TIntrusivePtr<TInprocHandle> handle)
                : IRequest(handle->StartTime())
                , Handle_(std::move(handle))
                , Location_(Handle_->Message().Addr) {
                const TStringBuf service = Location_.Service;
                const size_t mark = service.find('?');
                Service_ = service.Head(mark);
                if (mark != TStringBuf::npos) {
                    RequestId_ = service.Tail(mark + 1);
                }
            }

            const TParsedLocation& Location() const noexcept { return Location_; }

            TStringBuf Scheme() const override { return "inproc"; }
            TString RemoteHost() const override { return TString(); }
            TStringBuf Service() const override { return Service_; }
            TStringBuf Data() const override { return Handle_->Message().Data; }
            TStringBuf RequestId() const override { return RequestId_; }
            bool Canceled() const override { return Handle_->Canceled(); }

            void SendReply(TData& data) override {
                TString reply(data.data(), data.size());
                if (Handle_->TakeReply()) {
                    Handle_->NotifyData(reply, TString(), EmptyHeadersInstance());
                }
            }

            void SendError(i32, const TString& details) override {
                if (Handle_->TakeReply()) {
                    auto error = MakeHolder<TResponseError>();
                    error->Type = TResponseError::ProtocolSpecific;
                    error->Code = 1;
                    error->Text = details;
                    Handle_->NotifyError(std::move(error));
                }
            }

        private:
            // Holds the handle, whose copy of the address the views below point into.
            const TIntrusivePtr<TInprocHandle> Handle_;
            const TParsedLocation Location_;
            TStringBuf Service_;
            TStringBuf RequestId_;
        };

        // Counts a dispatch on an entry for as long as it runs. The guards of one
        // thread form a list, so a server that drops its own requester from
        // inside its callback does not wait for itself.
        class TDispatchGuard {
        public:
            explicit TDispatchGuard(TServerEntry& entry) noexcept : Entry_(entry), Outer_(Innermost) {
                Entry_.Dispatching.fetch_add(1, std::memory_order_seq_cst);
                Innermost = this;
            }
            ~TDispatchGuard() {
                Innermost = Outer_;
                Entry_.Dispatching.fetch_sub(1, std::memory_order_seq_cst);
            }
            TDispatchGuard(const TDispatchGuard&) = delete;
            TDispatchGuard& operator=(const TDispatchGuard&) = delete;

            // Dispatches to `entry` that the calling thread itself has in progress.
            static ui64 OwnOn(const TServerEntry& entry) noexcept {
                ui64 count = 0;
                for (const TDispatchGuard* guard = Innermost; guard; guard = guard->Outer_) {
                    count += &guard->Entry_ == &entry;
                }
                return count;
            }

        private:
            static inline thread_local const TDispatchGuard* Innermost = nullptr;

            TServerEntry& Entry_;
            const TDispatchGuard* const Outer_;
        };

        class TInprocRequester: public IRequester {
        public:
            explicit TInprocRequester(TServerEntry& entry) noexcept : Entry_(entry) {}

            // Frees the port, then waits until no other thread is inside the callback.
            ~TInprocRequester() override {
                Entry_.Callback.store(nullptr, std::memory_order_seq_cst);
                const ui64 own = TDispatchGuard::OwnOn(Entry_);
                while (Entry_.Dispatching.load(std::memory_order_seq_cst) > own) {
                    sched_yield();
                }
            }

        private:
            TServerEntry& Entry_;
        };

        class TInprocRequesterStg: public IProtocol {
        public:
            IRequesterRef CreateRequester(IOnRequest* callback, const TParsedLocation& location) override {
                TServerEntry& entry = Servers[location.GetPort()];
                IOnRequest* expected = nullptr;
                if (!entry.Callback.compare_exchange_strong(expected, callback, std::memory_order_seq_cst) &&
                    expected != callback) {
                    throw TThrowLocation("library/cpp/kiv/inproc", 164) + kexception()
                        << "shit happen - already registered";
                }
                return IRequesterRef(new TInprocRequester(entry));
            }

            THandleRef ScheduleRequest(const TMessage& message, IAnswerCallback* callback,
                                       const TServiceStatRef& stat) override {
                TIntrusivePtr<TInprocHandle> handle(new TInprocHandle(message, callback, stat));
                auto request = MakeHolder<TRequest>(handle);
                TServerEntry& entry = Servers[request->Location().GetPort()];

                TDispatchGuard dispatch(entry);
                IOnRequest* server = entry.Callback.load(std::memory_order_seq_cst);
                if (!server) {
                    throw kexception() << "not found inproc location";
                }
                server->OnRequest(std::move(request));
                return handle;
            }

            TStringBuf Scheme() const noexcept override { return "inproc"; }
        };
    }  // namespace

    IProtocol* InprocProtocol() {
        return Singleton<TInprocRequesterStg>();
    }

    ui64 InprocDroppedReplies() noexcept {
        return DroppedReplies.load(std::memory_order_relaxed);
    }
}  // namespace NKiv
