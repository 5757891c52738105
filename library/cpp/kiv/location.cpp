#include "library/cpp/kiv/location.h"

#include "util/string/cast.h"

namespace NKiv {
    TParsedLocation::TParsedLocation(TStringBuf text) noexcept {
        TStringBuf rest;
        const size_t colon = text.find(':');
        if (colon == TStringBuf::npos) {
            Scheme = text;
        } else {
            Scheme = text.Head(colon);
            rest = text.Tail(colon + 1);
        }

        // The two characters after the scheme are normally "//"; they are not checked.
        rest = rest.Tail(2);
        if (rest.empty()) {
            return;
        }

        // User information ends before the path or the query: an '@' after the
        // first '/' or '?' is path or query text ("http://good/x@evil/" goes to good).
        size_t mark = 0;
        while (mark < rest.size() && rest[mark] != '?' && rest[mark] != '/' && rest[mark] != '@') {
            ++mark;
        }
        if (mark < rest.size() && rest[mark] == '@') {
            UserInfo = rest.Head(mark);
            rest = rest.Tail(mark + 1);
            if (rest.empty()) {
                return;
            }
        }

        // A '/' inside an IPv6 literal's brackets does not end the end point.
        const size_t open = rest.find('[');
        const size_t close = rest.find(']');
        size_t separator = rest.find('/');
        if (open != TStringBuf::npos && close != TStringBuf::npos && open < close) {
            separator = rest.find('/', close);
        }

        EndPoint = rest.Head(separator);
        Host = EndPoint;
        const size_t portColon = EndPoint.rfind(':');
        if (portColon != TStringBuf::npos && (close == TStringBuf::npos || close < portColon)) {
            Host = EndPoint.Head(portColon);
            Port = EndPoint.Tail(portColon + 1);
        }
        if (separator != TStringBuf::npos) {
            Service = rest.Tail(separator + 1);
        }
    }

    ui16 TParsedLocation::GetPort() const {
        if (!Port.empty()) {
            return static_cast<ui16>(ParseUnsigned(Port.data(), Port.size(), 65535));
        }
        if (Scheme == "https" || Scheme == "fulls" || Scheme == "posts") {
            return 443;
        }
        return 80;
    }
}  // namespace NKiv
