/*
 * Compares HostNameInstance with the kernel's own name file and checks that every call returns the
 * same stored object.
 */
#include "util/system/hostname.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

TEST(HostNameTest, IsTheKernelsNodeName) {
    std::string expected;
    std::getline(std::ifstream("/proc/sys/kernel/hostname"), expected);
    EXPECT_EQ(HostNameInstance(), TString(expected.c_str()));
    EXPECT_EQ(&HostNameInstance(), &HostNameInstance());
}
