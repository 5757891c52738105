#pragma once

// Service and user tickets of the QVR ticket system: a prefix, a head and a
// long signature, which is masked. Both kinds report one type.

#include "internal/searchers/whole.h"

namespace NSearchers {
    class TQvrTicket: public TWhole {
    public:
        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;

    protected:
        // `kind` is "serv" or "user".
        TQvrTicket(const TValidatorHolder* validator, TString name, TStringBuf kind);

    private:
        // "3:serv:" or "3:user:".
        const TString Prefix_;
    };

    class TQvrServiceTicket: public TQvrTicket {
    public:
        explicit TQvrServiceTicket(const TValidatorHolder* validator)
            : TQvrTicket(validator, "qvr-service-ticket", "serv") {}
    };

    class TQvrUserTicket: public TQvrTicket {
    public:
        explicit TQvrUserTicket(const TValidatorHolder* validator) : TQvrTicket(validator, "qvr-user-ticket", "user") {}
    };
}  // namespace NSearchers
