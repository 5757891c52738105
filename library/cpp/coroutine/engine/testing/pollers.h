#pragma once

// The engine's tests run once per poller kind: a fixture parameter.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "library/cpp/coroutine/engine/impl.h"
#include "util/network/socket.h"

namespace NCoroTesting {
    // A connected AF_UNIX stream pair, closed with the object.
    struct TSocketPair {
        explicit TSocketPair(bool nonBlocking = true) {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
                ADD_FAILURE() << "socketpair: " << strerror(errno);
                return;
            }
            A.Reset(fds[0]);
            B.Reset(fds[1]);
            if (nonBlocking) {
                MakeSocketNonBlocking(A);
                MakeSocketNonBlocking(B);
            }
        }

        TSocketHandle A;
        TSocketHandle B;
    };

    class TPerPoller: public ::testing::TestWithParam<EContPoller> {
    protected:
        THolder<IPollerFace> MakePoller() const { return IPollerFace::Construct(GetParam()); }
    };

    inline std::string PollerName(const ::testing::TestParamInfo<EContPoller>& info) {
        switch (info.param) {
            case EContPoller::Select:
                return "select";
            case EContPoller::Poll:
                return "poll";
            default:
                return "epoll";
        }
    }
}  // namespace NCoroTesting

#define VESKLER_FOR_EACH_POLLER(Suite)                                                                     \
    INSTANTIATE_TEST_SUITE_P(Pollers, Suite,                                                               \
                             ::testing::Values(EContPoller::Epoll, EContPoller::Poll, EContPoller::Select), \
                             NCoroTesting::PollerName)
