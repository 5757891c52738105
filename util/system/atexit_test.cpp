#include "util/system/atexit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {
    void Say(void* text) {
        fprintf(stderr, "%s\n", static_cast<const char*>(text));
    }

    void Throw(void*) {
        fprintf(stderr, "throwing\n");
        throw std::runtime_error("ignored");
    }

    // Registers one entry above all others and one in the middle while running.
    void RegisterMore(void*) {
        fprintf(stderr, "first\n");
        RegisterAtExit(&Say, const_cast<char*>("registered-high"), 9);
        RegisterAtExit(&Say, const_cast<char*>("registered-6"), 6);
    }
}  // namespace

TEST(AtExitDeathTest, RunsByPriorityThenLatestFirst) {
    EXPECT_EXIT(
        {
            RegisterAtExit(&Say, const_cast<char*>("first5"), 5);
            RegisterAtExit(&Say, const_cast<char*>("second5"), 5);
            RegisterAtExit(&Say, const_cast<char*>("seven"), 7);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^seven\nsecond5\nfirst5\n$");
}

TEST(AtExitDeathTest, ThrowingEntriesAndEntriesAddedWhileRunning) {
    EXPECT_EXIT(
        {
            RegisterAtExit(&Say, const_cast<char*>("first5"), 5);
            RegisterAtExit(&Say, const_cast<char*>("seven"), 7);
            RegisterAtExit(&Throw, nullptr, 8);
            RegisterAtExit(&RegisterMore, nullptr, 10);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^first\nregistered-high\nthrowing\nseven\nregistered-6\nfirst5\n$");
}

TEST(AtExitDeathTest, RegistrationAfterARunBuildsANewRegistry) {
    EXPECT_EXIT(
        {
            RegisterAtExit(&Say, const_cast<char*>("one"), 1);
            TAtExitRegistry::RunAll();
            RegisterAtExit(&Say, const_cast<char*>("two"), 1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^one\ntwo\n$");
}
