/*
 * Checks glibc's strerror_r texts for a known code, an unknown code and the current errno.
 */
#include "util/system/error.h"

#include <cerrno>

#include <gtest/gtest.h>

TEST(SystemErrorTextTest, NamesTheCode) {
    EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(SystemErrorText(123456), "Unknown error 123456");
    errno = EINVAL;
    EXPECT_EQ(LastSystemError(), EINVAL);
    EXPECT_EQ(LastSystemErrorText(), "Invalid argument");
}
