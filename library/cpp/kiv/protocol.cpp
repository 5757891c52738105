/*
 * Defines the default IProtocol::SetOption, which accepts no option and returns false.
 */
#include "library/cpp/kiv/protocol.h"

namespace NKiv {
    bool IProtocol::SetOption(TStringBuf, TStringBuf) {
        return false;
    }
}  // namespace NKiv
