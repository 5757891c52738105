#pragma once

// The three HTTPS schemes: "https" (GET), "posts" (POST) and "fulls" (the
// data is the whole request). They share the client, the server and the
// options.
//
//   NKiv::IProtocol* https = NKiv::NHttps::HttpsProtocol<NKiv::NHttps::TRequestGet>();
//   https->SetOption("CAFile", "/etc/ssl/ca.pem");   // for all three

#include "library/cpp/kiv/protocol.h"

namespace NKiv::NHttps {
    struct TRequestGet {};
    struct TRequestPost {};
    struct TRequestFull {};

    // The process-wide protocol of a tag, alive until exit.
    template <typename TTag>
    IProtocol* HttpsProtocol();
}  // namespace NKiv::NHttps
