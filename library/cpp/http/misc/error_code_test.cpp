/*
 * Checks that ErrorCodeText gives empty text for 0 and otherwise exactly the C library's strerror
 * text, even for a number it does not know.
 */
#include "library/cpp/http/misc/error_code.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

TEST(ErrorCodeTextTest, IsTheLibraryText) {
    EXPECT_EQ(ErrorCodeText(0), "");
    EXPECT_EQ(ErrorCodeText(ECONNREFUSED), "Connection refused");
    EXPECT_EQ(ErrorCodeText(ETIMEDOUT), TString(strerror(ETIMEDOUT)));
    EXPECT_EQ(ErrorCodeText(123456), TString(strerror(123456)));
}
