#include "library/cpp/kiv/https/names.h"

#include "library/cpp/kiv/location.h"
#include "util/string/ascii.h"

namespace NKiv::NHttps {
    void SplitKeyValueList(TStringBuf text, TString& cert, TString& key) {
        while (!text.empty()) {
            const size_t end = text.find(';');
            const TStringBuf pair = text.substr(0, end);
            const size_t eq = pair.find('=');
            if (eq == TStringBuf::npos) {
                return;
            }
            const TStringBuf name = pair.substr(0, eq);
            const TStringBuf value = pair.substr(eq + 1);
            if (name == "cert") {
                cert = TString(value);
            } else if (name == "key") {
                key = TString(value);
            }
            if (end == TStringBuf::npos) {
                return;
            }
            text = text.substr(end + 1);
        }
    }

    bool MatchCertHostname(TStringBuf pattern, TStringBuf host) {
        const auto rest = [](TStringBuf text) {
            const size_t dot = text.find('.');
            return dot == TStringBuf::npos ? TStringBuf() : text.substr(dot + 1);
        };
        if (pattern.substr(0, pattern.find('.')) == "*") {
            pattern = rest(pattern);
            host = rest(host);
        }
        if (pattern.size() != host.size()) {
            return false;
        }
        for (size_t i = 0; i < pattern.size(); ++i) {
            if (AsciiToLower(pattern[i]) != AsciiToLower(host[i])) {
                return false;
            }
        }
        return true;
    }

    TString AddressWithoutUserInfo(TStringBuf addr) {
        const TParsedLocation location(addr);
        if (location.UserInfo.empty()) {
            return TString(addr);
        }
        const size_t from = static_cast<size_t>(location.UserInfo.data() - addr.data());
        return TString(addr.substr(0, from)) + TString(addr.substr(from + location.UserInfo.size() + 1));
    }
}  // namespace NKiv::NHttps
