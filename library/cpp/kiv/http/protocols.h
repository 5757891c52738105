#pragma once

// The nine plain-HTTP schemes. They differ only in the scheme text, the
// request builder and the connection settings; "http2", "post2" and "full2"
// behave as "http", "post" and "full" (all speak HTTP/1.1).
//
//   NKiv::IProtocol* full = NKiv::NHttp::Http2Protocol<NKiv::NHttp::TRequestFull1>();
//   full->SetOption("ConnectTimeout", "2s");   // for all nine

#include "library/cpp/kiv/protocol.h"

namespace NKiv::NHttp {
    struct TRequestGet1 {};
    struct TRequestPost1 {};
    struct TRequestFull1 {};
    struct TRequestGet2 {};
    struct TRequestPost2 {};
    struct TRequestFull2 {};
    struct TRequestUnixSocketGet {};
    struct TRequestUnixSocketPost {};
    struct TRequestUnixSocketFull {};

    // The process-wide protocol of a tag, alive until exit. Instantiated for
    // the nine tags above.
    template <typename TTag>
    IProtocol* Http2Protocol();
}  // namespace NKiv::NHttp
