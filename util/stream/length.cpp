/*
 * Both inputs clamp each request to the bytes still allowed and subtract only what the slave
 * actually delivered; the counter adds len after the write has returned.
 */
#include "util/stream/length.h"

size_t TLengthLimitedInput::DoRead(void* buf, size_t len) {
    const size_t n = len < Length_ ? len : static_cast<size_t>(Length_);
    if (!n) {
        return 0;
    }
    const size_t got = Slave_->Read(buf, n);
    Length_ -= got;
    return got;
}

size_t TLengthLimitedInput::DoSkip(size_t len) {
    const size_t got = Slave_->Skip(len < Length_ ? len : static_cast<size_t>(Length_));
    Length_ -= got;
    return got;
}

void TCountingOutput::DoWrite(const void* buf, size_t len) {
    if (len) {
        Slave_->Write(buf, len);
    }
    Counter_ += len;
}
