#pragma once

// The process-wide options of the "tcp2" transport, set by name through the
// protocol's SetOption. Changes apply to what is made afterwards.
//
//   NKivTcp2::SetTcp2Option("ConnectTimeout", "250ms");   // true

#include <atomic>

#include "util/generic/strbuf.h"
#include "util/system/types.h"

namespace NKivTcp2 {
    struct TOptions {
        std::atomic<ui64> ConnectTimeout{300000};  // microseconds
        std::atomic<ui64> InputBufferSize{16000};
        std::atomic<ui64> AsioClientThreads{4};
        std::atomic<ui64> AsioServerThreads{4};
        std::atomic<i32> Backlog{100};
        std::atomic<bool> ClientUseDirectWrite{true};
        std::atomic<bool> ServerUseDirectWrite{true};
        std::atomic<ui64> ServerInputDeadline{3600000000};  // microseconds
        std::atomic<ui64> ServerOutputDeadline{10000000};   // microseconds
    };

    TOptions& Options() noexcept;

    // False for an unknown name (names are case-sensitive); a value that does
    // not parse throws the parser's exception and changes nothing.
    bool SetTcp2Option(TStringBuf name, TStringBuf value);
}  // namespace NKivTcp2
