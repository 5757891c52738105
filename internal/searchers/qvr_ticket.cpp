#include "internal/searchers/qvr_ticket.h"

#include "internal/searchers/secret_types.h"
#include "internal/string_utils/common.h"

namespace NSearchers {
    TMaybe<bool> TQvrTicket::ValidationMode() const {
        return true;
    }

    TVector<TString> TQvrTicket::TokenPatterns() const {
        return {"3\\:" + TString(Kind_) + "\\:[\\w\\-]+\\:[\\w\\-]{48,}"};
    }

    ui32 TQvrTicket::Type() const {
        return static_cast<ui32>(ESecretType::QVRTicket);
    }

    bool TQvrTicket::Check(size_t, TStringBuf candidate) const {
        const TString prefix = "3:" + TString(Kind_) + ":";
        if (candidate.size() <= prefix.size() || !candidate.StartsWith(prefix)) {
            return false;
        }
        const TStringBuf rest = candidate.substr(prefix.size());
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

    TString TQvrServiceTicket::Name() const {
        return "qvr-service-ticket";
    }

    TString TQvrUserTicket::Name() const {
        return "qvr-user-ticket";
    }
}  // namespace NSearchers
