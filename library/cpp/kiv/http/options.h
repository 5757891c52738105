#pragma once

// The process-wide options of the plain-HTTP transports ("http", "post",
// "full" and their "2" and "+unix" variants), set by name through any of
// their protocols. Each takes effect where it is next read.
//
//   NKiv::NHttp::SetHttp2Option("ConnectTimeout", "2s");   // true
//   NKiv::NHttp::Http2Options.InputDeadline.load();       // microseconds

#include <atomic>

#include "util/generic/strbuf.h"
#include "util/system/types.h"

namespace NKiv::NHttp {
    // Durations are microseconds; Max means no deadline.
    inline constexpr ui64 Max = ~ui64(0);

    struct THttp2Options {
        std::atomic<ui64> InputDeadline{Max};
        std::atomic<ui64> OutputDeadline{Max};
        std::atomic<ui64> InputBufferSize{16384};
        std::atomic<ui64> AsioThreads{4};
        std::atomic<ui64> AsioServerThreads{4};
        std::atomic<i32> Backlog{100};
        std::atomic<ui64> ServerOutputDeadline{Max};
        std::atomic<i32> LimitRequestsPerConnection{-1};
        std::atomic<ui64> ConnectTimeout{1000000};
        std::atomic<ui64> SymptomSlowConnect{10000};
        std::atomic<bool> KeepInputBufferForCachedConnections{false};
        std::atomic<bool> EnsureSendingCompleteByAck{false};
        std::atomic<ui64> ServerInputDeadline{500000};
        std::atomic<ui64> ServerInputDeadlineKeepAliveMax{120000000};
        std::atomic<ui64> ServerInputDeadlineKeepAliveMin{10000000};
        std::atomic<bool> ServerUseDirectWrite{false};
        std::atomic<bool> UseResponseAsErrorMessage{false};
        std::atomic<bool> FullHeadersAsErrorMessage{false};
        std::atomic<bool> ErrorDetailsAsResponseBody{false};
        std::atomic<bool> RedirectionNotError{false};
        std::atomic<bool> AnyResponseIsNotError{false};
        std::atomic<bool> TcpKeepAlive{false};
        std::atomic<bool> QuickAck{false};
        std::atomic<bool> UseAsyncSendRequest{false};
    };

    // The one table, constant-initialised: valid before any initializer runs
    // and after every destroyer.
    extern THttp2Options Http2Options;

    // True when `name` is one of the options (case-sensitive) and `value`
    // was stored; false for any other name. A value that does not parse
    // throws the parser's exception and leaves the option as it was.
    bool SetHttp2Option(TStringBuf name, TStringBuf value);
}  // namespace NKiv::NHttp
