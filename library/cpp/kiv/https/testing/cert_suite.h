#pragma once

// A test suite that runs in a folder of fresh test certificates and whose
// client trusts their CA, which every suite of the process shares (TCerts).
// The client context reads the trusted CA once, at its first request, so it
// is set before any.

#include <unistd.h>

#include <gtest/gtest.h>

#include "library/cpp/kiv/https/options.h"
#include "library/cpp/kiv/https/testing/peers.h"

namespace NHttpsTesting {
    class TCertSuite: public testing::Test {
    protected:
        static void SetUpTestSuite() {
            Certs_ = new TCerts();
            // Most tests name files relative to the working directory.
            ASSERT_EQ(chdir(Certs_->Dir().c_str()), 0);
            ASSERT_TRUE(NKiv::NHttps::SetHttpsOption("CAFile", Certs_->Path("ca.pem").c_str()));
        }
        static void TearDownTestSuite() {
            ASSERT_EQ(chdir("/"), 0);
            delete Certs_;
            Certs_ = nullptr;
        }

        static inline TCerts* Certs_ = nullptr;
    };
}  // namespace NHttpsTesting
