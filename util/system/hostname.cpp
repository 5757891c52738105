/*
 * Reads the host name once per process and keeps it in a process-wide singleton. THostName does
 * the gethostname call in its constructor, so the name is fetched on the first call to
 * HostNameInstance, and each later call returns a reference to the same stored TString.
 */
#include "util/system/hostname.h"

#include <cstring>

#include <unistd.h>

#include "util/generic/exception.h"
#include "util/generic/singleton.h"
#include "util/memory/tempbuf.h"

namespace {
    struct THostName {
        THostName() {
            TTempBuf buf;
            // One byte stays free, so the name is terminated even when cut.
            const size_t len = buf.Capacity() - 1;
            // gethostname may leave the text without a terminator when the name is cut short, so
            // the byte just past the part it may write is zeroed first.
            buf.Data()[len] = 0;
            if (::gethostname(buf.Data(), len) != 0) {
                // The exception carries the system error status through TSystemError together with
                // the location and text.
                throw TThrowLocation("util/system/hostname", 26) + TSystemError() << "can not get host name";
            }
            Name = TString(buf.Data(), std::strlen(buf.Data()));
        }

        TString Name;
    };
}  // namespace

const TString& HostNameInstance() {
    return Singleton<THostName>()->Name;
}
