#include "internal/searchers/testing/findings.h"

namespace NSearchersTesting {
    std::string Describe(const NSearchers::TSecretMatch& match) {
        return std::to_string(match.Type) + " " + std::string(match.Secret.data(), match.Secret.size()) + " at " +
               std::to_string(match.SecretPos.From) + "+" + std::to_string(match.SecretPos.Len) + " mask " +
               std::to_string(match.MaskPos.From) + "+" + std::to_string(match.MaskPos.Len);
    }

    std::vector<std::string> Describe(const TVector<NSearchers::TSecretMatch>& matches) {
        std::vector<std::string> out;
        for (const auto& match : matches) {
            out.push_back(Describe(match));
        }
        return out;
    }

    std::string Finding(ui32 type, TStringBuf secret, size_t from, size_t maskOffset, size_t maskLen) {
        NSearchers::TSecretMatch match{type, TString(secret), {from, secret.size()}, {from + maskOffset, maskLen}};
        return Describe(match);
    }
}  // namespace NSearchersTesting
