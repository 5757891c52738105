/*
 * Implements TDeadlineTimer by sending operations to the service's loop thread. The first wait
 * creates a TTimer and queues its registration ahead of the wait itself, and the destructor queues
 * the unregistration, so only the loop touches the timer set. TImpl is TTimer under the public
 * name.
 */
#include "library/cpp/kiv/asio/deadline_timer.h"

#include "library/cpp/kiv/asio/io_service_impl.h"

namespace NAsio {
    class TDeadlineTimer::TImpl final: public TTimer {
    public:
        using TTimer::TTimer;
    };

    namespace {
        // Adds or removes a timer on the loop thread, the only owner of the timer set.
        class TTimerSetOperation final: public TNoneOperation {
        public:
            using TChange = void (TIOService::TImpl::*)(TTimer*);

            TTimerSetOperation(TIOService::TImpl& service, TChange change, TTimer* timer) noexcept
                : Service_(service), Change_(change), Timer_(timer) {}

            // Applies the stored member-function pointer to the service and reports the operation
            // complete.
            bool Perform(TErrorCode) override {
                (Service_.*Change_)(Timer_);
                return true;
            }

        private:
            TIOService::TImpl& Service_;
            const TChange Change_;
            TTimer* const Timer_;
        };
    }  // namespace

    TDeadlineTimer::~TDeadlineTimer() {
        if (Impl_) {
            // The loop deletes the timer when it runs this; the timer's remaining waits are
            // completed there or by the service's end.
            Service_.GetImpl().PushOperation(MakeHolder<TTimerSetOperation>(
                Service_.GetImpl(), &TIOService::TImpl::UnregisterTimer, Impl_));
        }
    }

    void TDeadlineTimer::AsyncWaitExpireAt(ui64 deadline, THandler handler) {
        TIOService::TImpl& service = Service_.GetImpl();
        if (!Impl_) {
            auto timer = MakeHolder<TImpl>(service);
            service.PushOperation(
                MakeHolder<TTimerSetOperation>(service, &TIOService::TImpl::RegisterTimer, timer.get()));
            // Released only after the registration is queued. From then on the loop's timer set
            // owns the TTimer, and Impl_ only refers to it.
            Impl_ = timer.release();
        }
        service.PushOperation(MakeHolder<TTimerDeadlineOperation>(Impl_, deadline, std::move(handler)));
    }
}  // namespace NAsio
