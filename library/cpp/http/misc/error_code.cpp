#include "library/cpp/http/misc/error_code.h"

#include <cstring>

TString ErrorCodeText(int code) {
    if (code == 0) {
        return TString();
    }
    char buf[256];
    // The GNU form may return a static text instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof(buf));
    return text ? TString(text) : TString();
}
