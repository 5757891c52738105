#include "util/system/error.h"

#include <cerrno>
#include <cstring>

int LastSystemError() noexcept {
    return errno;
}

TString SystemErrorText(int code) {
    char buf[256];
    // The GNU strerror_r returns the text, in buf or in static storage.
    return TString(strerror_r(code, buf, sizeof(buf)));
}

TString LastSystemErrorText() {
    return SystemErrorText(LastSystemError());
}
