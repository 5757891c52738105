#pragma once

// Pins worker threads of the Pakrel transport to the CPUs of one processor
// package, read once per key from the CPU topology files.
//
//   BindThreadToCpuPackage(0);   // the CPUs of package 0 (or CPUs 0-5 when unknown)

#include <sched.h>

#include "util/generic/string.h"

namespace NPakrel {
    // Pins the calling thread to the CPUs of package `key`. Without topology
    // files key 0 means CPUs 0-5 and any other key leaves the thread unbound.
    // The files are read on the first call with a key only.
    void BindThreadToCpuPackage(int key);

    namespace NPrivate {
        // Reads the topology under `root` prefixed to the system paths from now
        // on and forgets every cached set (tests only).
        void SetCpuTopologyRoot(const TString& root);
        // The cached set of `key`; false when it has none or it is not usable.
        bool CachedCpuSet(int key, cpu_set_t* set);
    }  // namespace NPrivate
}  // namespace NPakrel
