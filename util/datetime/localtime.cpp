/*
 * Formats an instant's whole seconds as local time. The buffer doubles each time because strftime
 * returns 0 when the text does not fit.
 */
#include "util/datetime/localtime.h"

#include <ctime>

#include "util/memory/tempbuf.h"

TString FormatLocalTime(ui64 instant) {
    const time_t seconds = static_cast<time_t>(instant / 1000000);
    tm local{};
    localtime_r(&seconds, &local);
    for (size_t room = 107;;) {
        TTempBuf buf(room);
        const size_t len = strftime(buf.Data(), buf.Capacity(), "%Y-%m-%d %H:%M:%S", &local);
        if (len) {
            return TString(buf.Data(), len);
        }
        room = buf.Capacity() * 2;
    }
}
