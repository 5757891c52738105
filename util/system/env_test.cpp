/*
 * Checks that a set value, even an empty one, is returned, and that an unset variable gives the
 * default.
 */
#include "util/system/env.h"

#include <cstdlib>

#include <gtest/gtest.h>

TEST(GetEnvOrTest, SetEmptyAndUnsetVariables) {
    setenv("VESKLER_ENV_TEST", "epoll", 1);
    EXPECT_EQ(GetEnvOr("VESKLER_ENV_TEST", "default"), "epoll");
    setenv("VESKLER_ENV_TEST", "", 1);
    EXPECT_EQ(GetEnvOr("VESKLER_ENV_TEST", "default"), "");
    unsetenv("VESKLER_ENV_TEST");
    const TString def = "default";
    const TString got = GetEnvOr("VESKLER_ENV_TEST", def);
    EXPECT_EQ(got, "default");
    EXPECT_EQ(got.data(), def.data());  // the default's block is shared, not copied
}
