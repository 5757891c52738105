/*
 * Tests the mode text and page protection. The fixture maps two fresh read-write pages, so a test
 * can guard the first page and still write to the second; TearDown unmaps both.
 */
#include "util/system/protect.h"

#include <sys/mman.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/generic/exception.h"

// Only bits 1 and 2 have names: 7 prints like 3, and 4 alone prints as empty text.
TEST(ProtectModeToTextTest, NamesTheBits) {
    const struct {
        int Mode;
        const char* Text;
    } cases[] = {
        {0, "PM_NONE"},
        {1, "PM_READ"},
        {2, "PM_WRITE"},
        {3, "PM_READ|PM_WRITE"},
        {4, ""},  // PROT_EXEC alone: neither bit
        {7, "PM_READ|PM_WRITE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProtectModeToText(static_cast<EProtectMemoryMode>(c.Mode)), c.Text) << c.Mode;
    }
}

class ProtectMemoryPageTest: public testing::Test {
protected:
    void SetUp() override {
        Pages_ = static_cast<char*>(mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(Pages_, MAP_FAILED);
    }
    void TearDown() override { munmap(Pages_, 2 * 4096); }

    char* Pages_ = nullptr;
};

// The death case runs in a child process and dies from the fault when it writes to the guarded
// page. The parent then writes to the second page to show it is still writable, and opens the
// first page again before writing to it.
TEST_F(ProtectMemoryPageTest, GuardPageFaultsUntilOpenedAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ProtectMemoryPage(Pages_, PM_NONE);
    EXPECT_DEATH(Pages_[10] = 1, "");
    Pages_[4096] = 2;  // only the one page is guarded
    ProtectMemoryPage(Pages_, PM_READ | PM_WRITE);
    Pages_[10] = 1;
    EXPECT_EQ(Pages_[10], 1);
}

TEST_F(ProtectMemoryPageTest, FailureNamesTheMode) {
    try {
        // mprotect fails with EINVAL (status 22) for an address that is not page-aligned. The
        // message must begin with the status text and end with the location and the mode's name.
        ProtectMemoryPage(Pages_ + 1, PM_READ | PM_WRITE);  // not page-aligned
        FAIL() << "protected an unaligned address";
    } catch (const TSystemError& error) {
        EXPECT_EQ(error.Status(), EINVAL);
        EXPECT_THAT(error.what(), testing::EndsWith(
                                      ") util/system/protect:50: Memory protection failed for mode PM_READ|PM_WRITE. "));
        EXPECT_THAT(error.what(), testing::StartsWith("(Error 22: "));
    }
}
