/*
 * Implements Request, the client entry point. It picks the transport by the address's scheme. When
 * a failure threshold is set, it consults the address's service statistics: while the failure
 * count is at or above the threshold, it answers at once with a failed handle. In that state it
 * also sends an empty probe, but only when nothing is in flight and a probe is due.
 */
#include "library/cpp/kiv/kiv.h"

namespace NKiv {
    namespace {
        // Returns a handle that is already answered with a Failed error and carries no statistics,
        // so a refusal is never counted as a call.
        THandleRef Refused(const TMessage& message) {
            TIntrusivePtr<TNotifyHandle> handle(new TNotifyHandle(message, nullptr, TServiceStatRef()));
            auto error = MakeHolder<TResponseError>();
            error->Type = TResponseError::Failed;
            error->Text = ServiceFailedText();
            handle->NotifyError(std::move(error));
            return handle;
        }
    }  // namespace

    TStringBuf SchemeOf(TStringBuf addr) noexcept {
        // Head with npos returns the whole address, so an address with no ':' is all scheme.
        return addr.Head(addr.find(':'));
    }

    THandleRef Request(const TMessage& message) {
        IProtocol* protocol = ProtocolFactory()->Protocol(SchemeOf(message.Addr));
        // A threshold of 0 turns the gate off. No statistics are looked up or created, so no entry
        // is added.
        if (FailureThreshold() == 0) {
            return protocol->ScheduleRequest(message, nullptr, TServiceStatRef());
        }

        const TServiceStatRef stat = ServiceStatOf(message.Addr);
        if (stat->ConsecutiveFailures() >= FailureThreshold()) {
            if (stat->InFlight() == 0 && stat->ProbeDue()) {
                // The probe's answer settles the statistics; nobody waits for it.
                protocol->ScheduleRequest(TMessage(message.Addr, TString()), nullptr, stat);
            }
            return Refused(message);
        }
        return protocol->ScheduleRequest(message, nullptr, stat);
    }
}  // namespace NKiv
