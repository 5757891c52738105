#include "library/cpp/http/io/limits.h"

#include "library/cpp/http/io/exceptions.h"

size_t THttpBoundedInput::DoRead(void* buf, size_t len) {
    // One byte past the limit tells a body that is too long from one that fits.
    const size_t read = Slave_->Read(buf, Left_ < len ? static_cast<size_t>(Left_) + 1 : len);
    if (read > Left_) {
        throw TThrowLocation{"library/cpp/http/io/limits", 8} + THttpBodyTooLargeException() << What_ << " too large";
    }
    Left_ -= read;
    return read;
}
