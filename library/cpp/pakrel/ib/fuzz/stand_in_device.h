#pragma once

// The device, port and memory pool of the verbs stand-in at `path` (relative
// to the program's folder: STAND_IN_PATH) that a fuzz target keeps for all
// its inputs, and the stand-in's way of delivering raw bytes to a queue pair
// as if a peer had sent them.

#include <stdlib.h>

#include "contrib/libs/ibdrv/impl.h"
#include "library/cpp/pakrel/ib/ib_cs.h"
#include "util/system/testing/program_path.h"

namespace NPakrel::NFuzzing {
    struct TStandInDevice {
        // (queue pair, source queue pair, bytes, length, completion status)
        using TInject = int (*)(unsigned, unsigned, const void*, unsigned, int);

        explicit TStandInDevice(const char* path) {
            NIbDrv::NPrivate::SetCandidatesForTests({TString(ProgramRelativePath(path))});
            int n = 0;
            ibv_device** list = (NIbDrv::ibv_get_device_list)(&n);
            if (!list || n != 1) {
                abort();
            }
            Ctx = MakeIntrusive<TIBContext>(list[0]);
            (NIbDrv::ibv_free_device_list)(list);  // an opened device outlives the list
            Port = MakeIntrusive<TIBPort>(Ctx, 1);
            Pool = MakeIntrusive<TIBMemPool>(Ctx);
            Inject = reinterpret_cast<TInject>(NIbDrv::SymbolsInstance().Library.FindSymbol("standin_inject"));
            if (!Inject) {
                abort();
            }
        }

        TIntrusivePtr<TIBContext> Ctx;
        TIntrusivePtr<TIBPort> Port;
        TIntrusivePtr<TIBMemPool> Pool;
        TInject Inject = nullptr;
    };
}  // namespace NPakrel::NFuzzing
