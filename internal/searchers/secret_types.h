#pragma once

// Secret type bits and their names.
//
//   const TString* name = FindSecretTypeName(match.Type);   // "Gitlab" for 1024
//
// Each searcher reports one single-bit type; the combinations exist only as
// names in the table.

#include <map>

#include "util/generic/string.h"
#include "util/system/types.h"

enum class ESecretType : ui32 {
    Unknown = 0,  // no searcher reports it
    BrOAuth = 1u << 0,
    BrSession = 1u << 1,
    QVRTicket = 1u << 2,  // service and user tickets alike
    S3Presign = 1u << 3,
    KelmSign = 1u << 4,  // no searcher reports it
    NimbraApiKey = 1u << 5,
    NimbraCookie = 1u << 6,
    NimbraToken = 1u << 7,
    NimbraStaticCred = 1u << 8,  // no searcher reports it
    JwtToken = 1u << 9,
    Gitlab = 1u << 10,
    BrRoboPassword = 1u << 11,
    BrHomoPassword = 1u << 12,
    UrlPassword = 1u << 13,
    TrulySecrets = BrOAuth | BrSession | QVRTicket | NimbraApiKey | NimbraCookie | NimbraToken | Gitlab |
                   BrRoboPassword | BrHomoPassword,
    All = BrOAuth | BrSession | QVRTicket | S3Presign | NimbraApiKey | NimbraCookie | NimbraToken | JwtToken | Gitlab |
          BrRoboPassword | BrHomoPassword | UrlPassword,
    AllWKelm = All | KelmSign,
};

// The name of every type value, by exact value. Built on first use, safe for
// concurrent first callers; lives until the process exits.
const std::map<ui32, TString>& SecretTypeNames();

// The name of a type value, or null when the value has none.
const TString* FindSecretTypeName(ui32 value);
