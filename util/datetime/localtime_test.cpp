#include "util/datetime/localtime.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include <optional>
#include <string>

// Sets TZ for one test and puts the old value back.
class FormatLocalTimeTest: public testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) {
            OldTz_ = tz;
        }
    }
    void TearDown() override {
        if (OldTz_) {
            setenv("TZ", OldTz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static void UseZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    std::optional<std::string> OldTz_;
};

TEST_F(FormatLocalTimeTest, WholeSecondsInTheLocalZone) {
    UseZone("UTC0");
    EXPECT_EQ(FormatLocalTime(0), "1970-01-01 00:00:00");
    EXPECT_EQ(FormatLocalTime(1700000000999999), "2023-11-14 22:13:20");  // microseconds are cut, not rounded
    UseZone("XYZ-3");  // three hours east of UTC
    EXPECT_EQ(FormatLocalTime(1700000000000000), "2023-11-15 01:13:20");
    UseZone("XYZ+5");
    EXPECT_EQ(FormatLocalTime(0), "1969-12-31 19:00:00");
}
