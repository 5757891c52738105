#pragma once

// TParsedLocation: a request address split into its parts, as views into the
// caller's text (which must outlive the location).
//
//   NKiv::TParsedLocation loc("tcp2://[::1]:8080/svc?x");
//   loc.Host == "[::1]", loc.Port == "8080", loc.Service == "svc?x", loc.GetPort() == 8080

#include "util/generic/strbuf.h"
#include "util/system/types.h"

namespace NKiv {
    // Splits scheme://[userinfo@]host[:port][/service]. Parsing never fails and
    // never allocates; parts that are absent stay empty.
    struct TParsedLocation {
        TParsedLocation() noexcept = default;
        explicit TParsedLocation(TStringBuf text) noexcept;

        // The explicit port, or the scheme's default: 443 for "https", "fulls"
        // and "posts", 80 for every other scheme. Throws TFromStringException
        // when the port text is not a number in [0, 65535].
        ui16 GetPort() const;

        // Text before the first ':' (all of it when there is none).
        TStringBuf Scheme;
        // Text before an '@' that comes ahead of any '/' or '?'.
        TStringBuf UserInfo;
        // Host with its optional port, up to the service separator.
        TStringBuf EndPoint;
        // EndPoint without the port; an IPv6 literal keeps its brackets.
        TStringBuf Host;
        // The port digits, not converted.
        TStringBuf Port;
        // Everything after the service separator '/', query included.
        TStringBuf Service;
    };
}  // namespace NKiv
