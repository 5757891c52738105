#pragma once

// Bounds on what a peer may make the HTTP readers hold. Both the push parser
// and THttpInput refuse a message over a bound with THttpParseException as
// soon as the claim is read, before any byte of the claimed size arrives.

#include "util/generic/strbuf.h"
#include "util/stream/input.h"
#include "util/system/types.h"

namespace NHttpLimits {
    // The first line plus the header block, line ends included.
    inline constexpr ui64 MaxHeaderBytes = 64 << 10;
    // The body with the transfer coding removed.
    inline constexpr ui64 MaxBodyBytes = ui64(1) << 30;
    // The body after content decoding.
    inline constexpr ui64 MaxDecodedBodyBytes = ui64(1) << 30;
    // Interim (1xx) answers a client skips before the final one.
    inline constexpr ui32 MaxInterimAnswers = 16;
}  // namespace NHttpLimits

// Passes its slave through and throws THttpBodyTooLargeException "<what> too large"
// once the slave yields more than limit bytes. Does not own the slave.
class THttpBoundedInput: public IInputStream {
public:
    THttpBoundedInput(IInputStream* slave, ui64 limit, TStringBuf what) noexcept
        : Slave_(slave), Limit_(limit), What_(what) {}

    // Lowers the limit to `limit` where it is higher; bytes already passed count.
    void Lower(ui64 limit) noexcept {
        if (limit < Limit_) {
            Limit_ = limit;
        }
    }

    // Throws what a body over the limit throws.
    [[noreturn]] void Refuse() const;

protected:
    size_t DoRead(void* buf, size_t len) override;

private:
    IInputStream* Slave_;
    ui64 Limit_;
    ui64 Passed_ = 0;
    TStringBuf What_;
};
