#include "internal/searchers/qvr_ticket.h"

#include "internal/searchers/secret_types.h"
#include "internal/string_utils/common.h"

namespace NSearchers {
    TQvrTicket::TQvrTicket(const TValidatorHolder* validator, TString name, TStringBuf kind)
        : TWhole(validator, {std::move(name), static_cast<ui32>(ESecretType::QVRTicket), true},
                 {"3\\:" + TString(kind) + "\\:[\\w\\-]+\\:[\\w\\-]{48,}"})
        , Prefix_("3:" + TString(kind) + ":") {}

    bool TQvrTicket::Check(size_t, TStringBuf candidate) const {
        if (candidate.size() <= Prefix_.size() || !candidate.StartsWith(Prefix_)) {
            return false;
        }
        const TStringBuf rest = candidate.substr(Prefix_.size());
        const size_t colon = rest.find(':');
        const TStringBuf head = colon == TStringBuf::npos ? rest : rest.substr(0, colon);
        const TStringBuf signature = colon == TStringBuf::npos ? rest : rest.substr(colon + 1);
        if (signature.size() < 200 || AllSameBytes(signature.substr(signature.size() - 100))) {
            return false;
        }
        return IsMixedCaseToken(head) && IsMixedCaseToken(signature);
    }

    std::pair<size_t, size_t> TQvrTicket::MaskRange(size_t, TStringBuf capture) const {
        const size_t colon = capture.rfind(':');
        if (colon == TStringBuf::npos) {
            // Written with "%3A": the prefix and head take at least 16 bytes.
            return capture.size() >= 16 ? std::pair<size_t, size_t>{16, capture.size() - 16}
                                        : std::pair<size_t, size_t>{0, capture.size()};
        }
        return {colon + 1, capture.size() - colon - 1};
    }
}  // namespace NSearchers
