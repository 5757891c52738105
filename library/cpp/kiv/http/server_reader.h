#pragma once

// Splits the byte stream of one server connection into requests: pushes each
// block into a parser, hands every complete request on with whether its reply
// closes the connection, and tells how long to wait for more.
//
//   TRequestReader reader(/* requests per connection */ -1);
//   switch (reader.Feed(buf, n, now, [](THolder<THttpPushParser> p, bool close) { ... })) { ... }

#include <functional>

#include "library/cpp/http/push_parser/http_parser.h"
#include "util/generic/ptr.h"

namespace NKiv::NHttp {
    class TRequestReader {
    public:
        // The head of one request must arrive within this time of its first byte.
        static constexpr ui64 HeadTimeout = 10000000;

        enum class EState {
            Partial,  // a request has begun: wait for the rest
            Idle,     // every byte went into complete requests (or empty lines before the next)
            Closing,  // the last request of the connection was read: read no more
            Paused,   // `more` said stop: the bytes after `*used` wait unparsed
        };

        using TOnRequest = std::function<void(THolder<THttpPushParser> parser, bool close)>;
        // Asked after a request that has bytes after it: whether to parse on.
        using TMore = std::function<bool()>;

        // A budget of 0 or less sets no limit on requests per connection.
        explicit TRequestReader(i32 requestBudget);

        // Parses `len` bytes received at `now` (microseconds). Calls
        // `onRequest` for each request they complete, in order; the parser
        // has its body decoded. A request closes the connection when it does
        // not keep it alive, uses up the budget or carried both Content-Length
        // and Transfer-Encoding; bytes after it are not read. Throws for a
        // malformed request (the reader is not used again then) and passes on
        // what `onRequest` throws. With `more`, bytes after a request are
        // parsed only when it says so; otherwise Feed returns Paused with
        // `*used` the bytes taken, and the rest is fed later.
        EState Feed(const char* data, size_t len, ui64 now, const TOnRequest& onRequest, const TMore& more = TMore(),
                    size_t* used = nullptr);

        // While Partial: the instant by which the current head must be
        // complete; all bits set once the head is in.
        ui64 HeadDeadline() const noexcept;

        // While Partial: true once per request, when its head is in, it asks
        // for "100 Continue" and its body is still to come. The interim answer
        // is then due before the body is waited for.
        bool TakeContinue() noexcept;

    private:
        THolder<THttpPushParser> Parser_;
        bool Started_ = false;
        bool ContinueTaken_ = false;
        ui64 HeadStart_ = 0;
        i32 RequestsLeft_;
    };
}  // namespace NKiv::NHttp
