#pragma once

// The body of an HTTP message read over a kept connection, with the raw
// bytes counted so that a body cut short of its Content-Length is told apart
// from a complete one whatever content coding it has.
//
//   TCountingInput raw(&tls);
//   THttpConnectionInput conn(&raw);   // lives with the connection
//   THttpInput in(&conn);
//   TString body = CheckFullContent(in, raw, conn);

#include "library/cpp/http/io/stream.h"
#include "util/generic/string.h"

namespace NKiv::NHttps {
    // Passes its slave through and counts what it yields.
    class TCountingInput: public IInputStream {
    public:
        explicit TCountingInput(IInputStream* slave) noexcept : Slave_(slave) {}

        ui64 Total() const noexcept { return Total_; }
        // The slave has reported the end of its stream.
        bool Ended() const noexcept { return Ended_; }

    protected:
        size_t DoRead(void* buf, size_t len) override {
            const size_t n = Slave_->Read(buf, len);
            Total_ += n;
            Ended_ = Ended_ || (n == 0 && len > 0);
            return n;
        }

    private:
        IInputStream* Slave_;
        ui64 Total_ = 0;
        bool Ended_ = false;
    };

    // Reads the body of `in` to its end, content decoding applied, within the
    // readers' bounds and, when `limit` is not 0, within `limit` bytes: a
    // Content-Length, a body with its transfer coding removed or a decoded
    // body above it throws THttpBodyTooLargeException before more is read.
    // With a Content-Length and no Transfer-Encoding, fewer raw bytes than
    // it promised throw kexception "not full content: " + the count +
    // " bytes from " + the length. `raw` counts what `conn` reads from the
    // connection; `in` reads `conn`.
    TString CheckFullContent(THttpInput& in, const TCountingInput& raw, const THttpConnectionInput& conn,
                             ui64 limit = 0);

    // Whether the body of `in` is framed by Content-Length (a 304 or an
    // answer to HEAD has no body, whatever length it names).
    bool LengthFramed(const THttpInput& in) noexcept;
}  // namespace NKiv::NHttps
