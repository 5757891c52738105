#pragma once

// Network start-up of the process: SIGPIPE is ignored, so writing to a
// connection the peer has closed fails with EPIPE instead of ending the host.
//
//   NetworkInitInstance();   // before the first socket call
//
// Every source file that includes this header makes sure of it at load time.

// Ignores SIGPIPE for the whole process, once; the old disposition is never restored.
void NetworkInitInstance();

// The start-up that address resolution waits for; it has nothing to do here.
void NetworkAddressInitInstance();

namespace {
    // One per source file that uses sockets: network start-up runs at load.
    [[maybe_unused]] const struct TNetworkInitAtLoad {
        TNetworkInitAtLoad() { NetworkInitInstance(); }
    } NetworkInitAtLoad;
}  // namespace
