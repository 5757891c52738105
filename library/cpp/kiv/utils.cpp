/*
 * Formats a peer address's host as text and reads a connected socket's peer address, throwing a
 * located system error when getpeername fails.
 */
#include "library/cpp/kiv/utils.h"

#include <sys/socket.h>

#include "util/generic/exception.h"
#include "util/network/init.h"
#include "util/stream/str.h"

namespace KivUtils {
    TString RemoteHostText(const NAddr::IRemoteAddr& addr) {
        TString text;
        TStringOutput out(text);
        switch (addr.SockAddr()->sa_family) {
            case AF_INET:
                NAddr::WriteHost(out, addr);
                break;
            case AF_INET6:
                out << '[';
                NAddr::WriteHost(out, addr);
                out << ']';
                break;
            // Any family other than IPv4 and IPv6 leaves the text empty.
            default:
                break;
        }
        return text;
    }

    THolder<NAddr::IRemoteAddr> PeerAddress(int fd) {
        auto addr = MakeHolder<NAddr::TOpaqueAddr>();
        // LenPtr passes the buffer's size in and receives the filled length back, as getpeername
        // requires.
        if (getpeername(fd, addr->MutableAddr(), addr->LenPtr()) < 0) {
            // utils_test expects the message to end in "library/cpp/kiv/utils:43: getpeername()
            // failed", so this location text and number must change together with that test.
            throw TThrowLocation("library/cpp/kiv/utils", 43) + TSystemError() << "getpeername() failed";
        }
        return addr;
    }
}  // namespace KivUtils
