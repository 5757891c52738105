/*
 * Returns the directory that getcwd writes into a temporary buffer, or throws TIoSystemError when
 * it fails.
 */
#include "util/system/cwd.h"

#include <cstring>

#include <unistd.h>

#include "util/memory/tempbuf.h"
#include "util/system/file.h"

TString CurrentWorkingDirectory() {
    TTempBuf buf;
    if (!::getcwd(buf.Data(), buf.Capacity())) {
        kthrow TIoSystemError() << "failed to getcwd";
    }
    return TString(buf.Data(), std::strlen(buf.Data()));
}
