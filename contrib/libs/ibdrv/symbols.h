#pragma once

// The verbs library, opened at run time: one process-wide table of the entry
// points the InfiniBand transport calls. Nothing in the tree links libibverbs,
// so a machine without it loads the module and runs over UDP.
//
//   int rc = (NIbDrv::ibv_fork_init)();   // throws when the library is missing
//
// Calls go through the wrappers of impl.h; the table itself is for tests.

#include <infiniband/verbs.h>

#include "util/generic/ptr.h"
#include "util/generic/string.h"
#include "util/generic/vector.h"
#include "util/system/dynlib.h"

// Every entry point looked up, in table order.
#define IBDRV_ENTRY_POINTS(X)                                                                            \
    X(ibv_modify_qp) X(ibv_create_ah) X(ibv_create_cq) X(ibv_destroy_ah) X(ibv_create_qp) X(ibv_fork_init) \
    X(ibv_open_device) X(ibv_close_device) X(ibv_alloc_pd) X(ibv_dealloc_pd) X(ibv_free_device_list)       \
    X(ibv_query_device) X(ibv_get_device_list) X(ibv_destroy_qp) X(ibv_create_srq) X(ibv_destroy_srq)     \
    X(ibv_init_ah_from_wc) X(ibv_reg_mr) X(ibv_reg_mr_iova2) X(ibv_dereg_mr) X(ibv_query_pkey)            \
    X(ibv_node_type_str) X(ibv_destroy_cq) X(ibv_query_gid) X(ibv_query_port) X(ibv_wc_status_str)        \
    X(ibv_get_device_name) X(ibv_get_async_event) X(ibv_event_type_str) X(ibv_query_qp) X(ibv_resize_cq)  \
    X(ibv_ack_async_event) X(ibv_create_comp_channel) X(ibv_destroy_comp_channel) X(ibv_get_cq_event)     \
    X(ibv_ack_cq_events) X(ibv_port_state_str)

namespace NIbDrv {
    // One pointer per entry point, null where the library lacks the name,
    // then the library itself (closed when the table goes).
    struct TSymbols {
#define IBDRV_POINTER(name) decltype(&::name) name = nullptr;
        IBDRV_ENTRY_POINTS(IBDRV_POINTER)
#undef IBDRV_POINTER
        TDynamicLibrary Library{nullptr, true};
    };

    // The paths tried by the process-wide table, in order.
    const TVector<TString>& VerbsLibraryCandidates();

    // Opens the first of `paths` that loads and looks up every entry point.
    // When none loads, throws a kexception whose message lists each path with
    // the loader's reason, one per line.
    THolder<TSymbols> BuildSymbols(const TVector<TString>& paths);

    // The process-wide table, built from VerbsLibraryCandidates on first use
    // and closed at exit (priority 100). A failed build leaves nothing behind,
    // so a later call tries again.
    TSymbols& SymbolsInstance();

    namespace NPrivate {
        // Tests only: the paths the process-wide table tries when it is built
        // after this call (a process that must find no library at all).
        void SetCandidatesForTests(const TVector<TString>& paths);
    }  // namespace NPrivate
}  // namespace NIbDrv
