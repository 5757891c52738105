#pragma once

// The small texts of HTTPS addresses and certificates: the "cert" and "key"
// of an address's user information, and a certificate name matched against
// a host.
//
//   TString cert, key;
//   SplitKeyValueList("cert=c.pem;key=k.pem", cert, key);   // "c.pem", "k.pem"
//   MatchCertHostname("*.b.c", "a.b.c");                     // true

#include "util/generic/strbuf.h"
#include "util/generic/string.h"

namespace NKiv::NHttps {
    // Reads "name=value" pairs separated by ";": "cert" sets `cert`, "key"
    // sets `key`, other names are skipped, a later pair wins. An entry
    // without "=" ends the walk. Values are percent-decoded ("%2Fetc%2Fc.pem"
    // gives "/etc/c.pem"); a "%" without two hex digits after it, or a zero
    // byte, throws kexception.
    void SplitKeyValueList(TStringBuf text, TString& cert, TString& key);

    // A certificate name against a host, without regard to ASCII case. A
    // first label "*" stands for exactly one whole label of the host.
    bool MatchCertHostname(TStringBuf pattern, TStringBuf host);

    // An address without its user information ("https://h:1/x" for
    // "https://cert=c;key=k@h:1/x"), so error texts name no file of it.
    TString AddressWithoutUserInfo(TStringBuf addr);
}  // namespace NKiv::NHttps
