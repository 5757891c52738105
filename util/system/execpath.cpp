/*
 * Finds the running executable's path by reading the /proc/self/exe link once per process, and
 * takes the program name from the part of that path after its last '/'. Building the name reads
 * the path record first, so asking only for the name still reads the link.
 */
#include "util/system/execpath.h"

#include <unistd.h>

#include <cerrno>

#include "util/generic/exception.h"
#include "util/generic/singleton.h"
#include "util/memory/tempbuf.h"

namespace {
    struct TProgramName {
        TProgramName() {
            const TString& path = ExecPathInstance().Path;
            const size_t slash = path.rfind('/');
            // When there is no slash, the whole path is the name; "/usr/bin/node" gives "node".
            Name = slash == TString::npos ? path : path.substr(slash + 1);
        }

        TString Name;
    };
}  // namespace

TString ReadLinkWhole(const TString& link) {
    TTempBuf buf;
    for (;;) {
        const ssize_t len = readlink(link.c_str(), buf.Data(), buf.Capacity());
        if (len < 0) {
            const int error = errno;
            throw TThrowLocation{"util/system/fs", 143} + kexception()
                << "can't read link " << link << ", errno = " << error;
        }
        // readlink neither adds a terminating zero nor reports a cut. A result that fills the
        // whole buffer may have been cut, so only a shorter one is kept.
        if (static_cast<size_t>(len) < buf.Capacity()) {
            return TString(buf.Data(), static_cast<size_t>(len));
        }
        // The target may have been cut: read again into twice the room.
        buf = TTempBuf(buf.Capacity() * 2);
    }
}

TExecPath::TExecPath() : Link("/proc/self/exe") {
    Path = ReadLinkWhole(Link);
}

const TExecPath& ExecPathInstance() {
    return *Singleton<TExecPath, 1>();
}

const TString& ProgramNameInstance() {
    return Singleton<TProgramName>()->Name;
}
