#pragma once

// The knobs of the verbs stand-in (verbs_stand_in.cpp), found in the library
// this process loads as "libibverbs.so.1": the tests' run path names its
// folder, which the loader searches before the system's.
//
//   StandIn().Reset(2);               // two devices
//   EXPECT_EQ(StandIn().LiveObjects(), 0);

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

namespace NPakrel::NTesting {
    // The casts below are unchecked, so each field's signature must match the exported function of
    // the same knob.
    struct TStandIn {
        void (*Reset)(int devices);
        void (*SetPorts)(int device, int count);
        void (*SetPort)(int device, int port, int state, int lid);
        void (*SetForkInitResult)(int result);
        void (*FailCreate)(const char* what, int fail);
        void (*FailPosts)(int count);
        void (*ErrorCompletions)(int count);
        void (*SetMaxDatagram)(unsigned bytes);
        long (*LiveObjects)();
        long (*Calls)(const char* name);
        int (*Inject)(unsigned qpn, unsigned srcQpn, const void* data, unsigned len, int status);
        int (*InjectSendCompletion)(unsigned qpn, unsigned long long wrId, int status);
    };

    inline const TStandIn& StandIn() {
        // A function-local static is initialized once, even when first reached from several
        // threads.
        static const TStandIn standIn = [] {
            // If the library is already mapped, dlopen returns that copy, so the knobs act on the
            // same state the verbs calls use.
            void* lib = dlopen("libibverbs.so.1", RTLD_NOW | RTLD_GLOBAL);
            auto find = [lib](const char* name) {
                // A failed dlopen also ends in the abort, reported under the first name looked up.
                void* sym = lib ? dlsym(lib, name) : nullptr;
                if (!sym) {
                    fprintf(stderr, "the verbs stand-in is not on the search path (%s)\n", name);
                    abort();
                }
                return sym;
            };
            TStandIn s;
            s.Reset = reinterpret_cast<decltype(s.Reset)>(find("standin_reset"));
            s.SetPorts = reinterpret_cast<decltype(s.SetPorts)>(find("standin_set_ports"));
            s.SetPort = reinterpret_cast<decltype(s.SetPort)>(find("standin_set_port"));
            s.SetForkInitResult = reinterpret_cast<decltype(s.SetForkInitResult)>(find("standin_set_fork_init_result"));
            s.FailCreate = reinterpret_cast<decltype(s.FailCreate)>(find("standin_fail_create"));
            s.FailPosts = reinterpret_cast<decltype(s.FailPosts)>(find("standin_fail_posts"));
            s.ErrorCompletions = reinterpret_cast<decltype(s.ErrorCompletions)>(find("standin_error_completions"));
            s.SetMaxDatagram = reinterpret_cast<decltype(s.SetMaxDatagram)>(find("standin_set_max_datagram"));
            s.LiveObjects = reinterpret_cast<decltype(s.LiveObjects)>(find("standin_live_objects"));
            s.Calls = reinterpret_cast<decltype(s.Calls)>(find("standin_calls"));
            s.Inject = reinterpret_cast<decltype(s.Inject)>(find("standin_inject"));
            s.InjectSendCompletion =
                reinterpret_cast<decltype(s.InjectSendCompletion)>(find("standin_inject_send_completion"));
            return s;
        }();
        return standIn;
    }
}  // namespace NPakrel::NTesting
