#pragma once

// Service and user tickets of the QVR ticket system: a prefix, a head and a
// long signature, which is masked. Both kinds report one type.

#include "internal/searchers/whole.h"

namespace NSearchers {
    class TQvrTicket: public TWhole {
    public:
        TMaybe<bool> ValidationMode() const override;
        TVector<TString> TokenPatterns() const override;
        ui32 Type() const override;
        bool Check(size_t k, TStringBuf candidate) const override;
        std::pair<size_t, size_t> MaskRange(size_t k, TStringBuf capture) const override;

    protected:
        // `kind` is "serv" or "user".
        TQvrTicket(const TValidatorHolder* validator, TStringBuf kind) : TWhole(validator), Kind_(kind) {}

    private:
        TStringBuf Kind_;
    };

    class TQvrServiceTicket: public TQvrTicket {
    public:
        explicit TQvrServiceTicket(const TValidatorHolder* validator) : TQvrTicket(validator, "serv") {}

        TString Name() const override;
    };

    class TQvrUserTicket: public TQvrTicket {
    public:
        explicit TQvrUserTicket(const TValidatorHolder* validator) : TQvrTicket(validator, "user") {}

        TString Name() const override;
    };
}  // namespace NSearchers
