#include "contrib/libs/ibdrv/impl.h"

#include "util/generic/exception.h"

namespace NIbDrv {
    void ThrowMissingEntryPoint() {
        // The location is the one callers have always seen for this failure.
        ThrowWithLocation(TThrowLocation{"contrib/libs/ibdrv/impl", 7}, "Condition violated: `m'");
    }
}  // namespace NIbDrv
