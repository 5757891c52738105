// In a process of its own: the client pool is made once, by the first request.

#include <gtest/gtest.h>

#include "library/cpp/kiv/kiv.h"
#include "library/cpp/kiv/tcp2/tcp2.h"

TEST(Tcp2ClientThreads, ZeroMeansOneExecutor) {
    ASSERT_TRUE(NKivTcp2::Tcp2Protocol()->SetOption("AsioClientThreads", "0"));
    // Nobody listens on port 1: the request fails, but it is made and answered.
    NKiv::THandleRef handle = NKiv::Request(NKiv::TMessage("tcp2://127.0.0.1:1/x", "data"));
    NKiv::TResponseRef answer;
    ASSERT_TRUE(handle->Wait(answer, NKiv::DeadlineAfter(20000000)));
    ASSERT_TRUE(answer && answer->Error);
    EXPECT_EQ(answer->Error->Type, NKiv::TResponseError::Failed);
}
