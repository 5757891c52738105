/*
 * Runs network start-up through singletons, so the constructor that ignores SIGPIPE runs once per
 * process; the address start-up holds no state.
 */
#include "util/network/init.h"

#include <csignal>

#include "util/generic/singleton.h"

namespace {
    struct TNetworkInit {
        TNetworkInit() noexcept { std::signal(SIGPIPE, SIG_IGN); }
    };

    struct TNetworkAddressInit {};
}  // namespace

void NetworkInitInstance() {
    Singleton<TNetworkInit>();
}

void NetworkAddressInitInstance() {
    Singleton<TNetworkAddressInit>();
}
