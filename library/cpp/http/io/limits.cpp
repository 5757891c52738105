#include "library/cpp/http/io/limits.h"

#include "library/cpp/http/io/exceptions.h"

size_t THttpBoundedInput::DoRead(void* buf, size_t len) {
    const ui64 left = Passed_ < Limit_ ? Limit_ - Passed_ : 0;
    // One byte past the limit tells a body that is too long from one that fits.
    const size_t read = Slave_->Read(buf, left < len ? static_cast<size_t>(left) + 1 : len);
    if (read > left) {
        Refuse();
    }
    Passed_ += read;
    return read;
}

void THttpBoundedInput::Refuse() const {
    throw TThrowLocation{"library/cpp/http/io/limits", 8} + THttpBodyTooLargeException() << What_ << " too large";
}
