#pragma once

// How long a server waits for a client that takes none of its reply. A reply
// write looks at its socket each stall time it has waited, and fails when the
// peer has taken no byte since the look before: a client that reads slowly
// but steadily is served to the end, however long the whole write takes, and
// one that stops reading (it pipelines requests and never reads, say) gives
// back what it holds within two stall times. The plain and the HTTPS server
// share the rule.
//
//   TWriteProgress progress(fd);
//   ... the write has waited the stall time ...
//   if (progress.Moved(writtenSoFar)) { wait on } else { fail the connection }

#include <atomic>

#include "util/system/types.h"

namespace NKiv::NHttp {
    // The stall time in microseconds, read at each wait; tests shorten it.
    inline std::atomic<ui64> ServerWriteStallTimeout{10000000};

    // The progress of one write on a socket. Costs nothing until the write
    // has waited a stall time: most replies never do.
    class TWriteProgress {
    public:
        explicit TWriteProgress(int fd) noexcept : Fd_(fd) {}

        // Whether the peer took a byte since the last look: the write handed
        // more of its bytes to the socket (`written` in all), or the peer
        // acknowledged some of those the socket holds. The first look, which
        // finds what the socket holds, counts as progress.
        bool Moved(ui64 written) noexcept;

        // The deadline of a write's next wait: the stall time from now,
        // within `whole`, the write's own deadline.
        static ui64 NextWait(ui64 whole) noexcept;
        // After a wait that reached its deadline: whether the write waits
        // on (its own deadline has not come, and the peer took a byte).
        bool GoesOn(ui64 written, ui64 whole) noexcept;

    private:
        const int Fd_;
        ui64 Written_ = 0;
        int Unacknowledged_ = -1;  // not looked at yet
    };
}  // namespace NKiv::NHttp
