#pragma once

// Real-looking tokens for the searchers' tests, each passing its checks:
// checksums, base64 bodies and metadata are computed here.

#include "util/generic/string.h"
#include "util/system/types.h"

namespace NSearchersTesting {
    // Base64 of the bytes; URL-safe alphabet and no padding when asked.
    TString Base64(TStringBuf bytes, bool urlSafe, bool padded);

    // "A" and 38 characters whose base64 body has the OAuth header: a kind
    // byte (1 to 19 pass), an id and a client number (1 to 10,000,000 pass).
    TString OAuthForm0(ui8 kind = 1, ui32 client = 4200);
    // "k1_" and 55 characters ("k2_" and 58 for form 2) with a CRC-32 tail.
    TString OAuthNumbered(int form, ui8 seed = 1);
    TString BrellinSession();
    // "3:serv:" or "3:user:", a mixed-case head and a signature of `signatureLen`.
    TString QvrTicket(TStringBuf kind, size_t signatureLen = 220);
    TString NimbraApiKey(ui8 seed = 1);
    TString NimbraDotted(char kind);  // 'c' for cookies, 't' for tokens
    TString Jwt();
    TString S3Signature();  // the 64 characters of the value
    // "kv_", a base64 body, a word and the decimal CRC-32 of what comes before.
    TString RoboPassword(TStringBuf body = {});
    // The robot password layout with `checksum` written as given.
    TString RoboPasswordWithChecksum(TStringBuf body, TStringBuf checksum);
    // "kh0:", the metadata record, the password and the CRC-32C in hex.
    TString HomoPassword(ui32 ts = 1700000000, TStringBuf notifyId = "notify-17", TStringBuf password = "Pa55w0rd!x",
                         TStringBuf extraField = {});
}  // namespace NSearchersTesting
