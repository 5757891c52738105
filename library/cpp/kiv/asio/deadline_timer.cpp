#include "library/cpp/kiv/asio/deadline_timer.h"

#include "library/cpp/kiv/asio/io_service_impl.h"

namespace NAsio {
    class TDeadlineTimer::TImpl final: public TTimer {
    public:
        using TTimer::TTimer;
    };

    namespace {
        class TRegisterTimerOperation final: public TNoneOperation {
        public:
            TRegisterTimerOperation(TIOService::TImpl& service, TTimer* timer) noexcept
                : Service_(service), Timer_(timer) {}

            bool Perform(TErrorCode) override {
                Service_.RegisterTimer(Timer_);
                return true;
            }

        private:
            TIOService::TImpl& Service_;
            TTimer* const Timer_;
        };

        class TUnregisterTimerOperation final: public TNoneOperation {
        public:
            TUnregisterTimerOperation(TIOService::TImpl& service, TTimer* timer) noexcept
                : Service_(service), Timer_(timer) {}

            bool Perform(TErrorCode) override {
                Service_.UnregisterTimer(Timer_);
                return true;
            }

        private:
            TIOService::TImpl& Service_;
            TTimer* const Timer_;
        };
    }  // namespace

    TDeadlineTimer::~TDeadlineTimer() {
        if (Impl_) {
            Service_.GetImpl().PushOperation(MakeHolder<TUnregisterTimerOperation>(Service_.GetImpl(), Impl_));
        }
    }

    void TDeadlineTimer::AsyncWaitExpireAt(ui64 deadline, THandler handler) {
        TIOService::TImpl& service = Service_.GetImpl();
        if (!Impl_) {
            auto timer = MakeHolder<TImpl>(service);
            service.PushOperation(MakeHolder<TRegisterTimerOperation>(service, timer.get()));
            Impl_ = timer.release();
        }
        service.PushOperation(MakeHolder<TTimerDeadlineOperation>(Impl_, deadline, std::move(handler)));
    }
}  // namespace NAsio
