/*
 * A gtest fixture whose parameter is the poller kind, a name function for the instantiated tests
 * and a macro that runs a suite once for each of Epoll, Poll and Select.
 */
#pragma once

// The engine's tests run once per poller kind: a fixture parameter.

#include <gtest/gtest.h>

#include "library/cpp/coroutine/engine/impl.h"
#include "library/cpp/coroutine/engine/testing/socket_pair.h"

namespace NCoroTesting {

    class TPerPoller: public ::testing::TestWithParam<EContPoller> {
    protected:
        // Builds a fresh poller of the running test's kind on every call, one per executor.
        THolder<IPollerFace> MakePoller() const { return IPollerFace::Construct(GetParam()); }
    };

    inline std::string PollerName(const ::testing::TestParamInfo<EContPoller>& info) {
        switch (info.param) {
            case EContPoller::Select:
                return "select";
            case EContPoller::Poll:
                return "poll";
            // Epoll and every other kind are named "epoll".
            default:
                return "epoll";
        }
    }
}  // namespace NCoroTesting

// Suite must derive from TPerPoller; test names get the suffix from PollerName, for example
// ".../select".
#define VESKLER_FOR_EACH_POLLER(Suite)                                                                     \
    INSTANTIATE_TEST_SUITE_P(Pollers, Suite,                                                               \
                             ::testing::Values(EContPoller::Epoll, EContPoller::Poll, EContPoller::Select), \
                             NCoroTesting::PollerName)
