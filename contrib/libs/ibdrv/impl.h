#pragma once

// Calls into the verbs library through the process-wide table: one wrapper per
// entry point, named like it, passing arguments and result through unchanged.
//
//   ibv_device** list = (NIbDrv::ibv_get_device_list)(&count);
//
// The verbs header defines some names as macros too, so callers put the
// qualified name in parentheses. A wrapper whose entry point the library lacks
// throws the missing-entry-point kexception ("Condition violated: `m'").

#include "contrib/libs/ibdrv/symbols.h"

namespace NIbDrv {
    [[noreturn]] void ThrowMissingEntryPoint();

#define IBDRV_WRAPPER(name)                                 \
    template <typename... TArgs>                            \
    auto(name)(TArgs... args) {                             \
        auto* entry = SymbolsInstance().name;               \
        if (!entry) {                                       \
            ThrowMissingEntryPoint();                       \
        }                                                   \
        return entry(args...);                              \
    }
    IBDRV_ENTRY_POINTS(IBDRV_WRAPPER)
#undef IBDRV_WRAPPER
}  // namespace NIbDrv
