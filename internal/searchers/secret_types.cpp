#include "internal/searchers/secret_types.h"

#include <initializer_list>
#include <utility>

namespace {
    std::map<ui32, TString> BuildSecretTypeNames() {
        const std::initializer_list<std::pair<ESecretType, const char*>> names = {
            {ESecretType::Unknown, "Unknown"},
            {ESecretType::BrOAuth, "BrOAuth"},
            {ESecretType::BrSession, "BrSession"},
            {ESecretType::QVRTicket, "QVRTicket"},
            {ESecretType::S3Presign, "S3Presign"},
            {ESecretType::KelmSign, "KelmSign"},
            {ESecretType::NimbraApiKey, "NimbraApiKey"},
            {ESecretType::NimbraCookie, "NimbraCookie"},
            {ESecretType::NimbraToken, "NimbraToken"},
            {ESecretType::NimbraStaticCred, "NimbraStaticCred"},
            {ESecretType::JwtToken, "JwtToken"},
            {ESecretType::Gitlab, "Gitlab"},
            {ESecretType::BrRoboPassword, "BrRoboPassword"},
            {ESecretType::BrHomoPassword, "BrHomoPassword"},
            {ESecretType::UrlPassword, "UrlPassword"},
            {ESecretType::TrulySecrets, "TrulySecrets"},
            {ESecretType::All, "All"},
            {ESecretType::AllWKelm, "AllWKelm"},
        };
        std::map<ui32, TString> result;
        for (const auto& [type, name] : names) {
            result.emplace(static_cast<ui32>(type), TString(name));
        }
        return result;
    }
}  // namespace

const std::map<ui32, TString>& SecretTypeNames() {
    // Function-local: its initialisation is once-only and safe across threads.
    static const std::map<ui32, TString> names = BuildSecretTypeNames();
    return names;
}

const TString* FindSecretTypeName(ui32 value) {
    const std::map<ui32, TString>& names = SecretTypeNames();
    const auto it = names.find(value);
    return it == names.end() ? nullptr : &it->second;
}
