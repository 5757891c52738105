/*
 * Checks the executable path record against the running test binary, and checks ReadLinkWhole
 * against a link made in a fresh temporary directory.
 */
#include "util/system/execpath.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "util/generic/exception.h"

TEST(ExecPathTest, ProgramNameIsTheBaseNameOfTheExecutable) {
    const TExecPath& exec = ExecPathInstance();
    EXPECT_EQ(exec.Link, "/proc/self/exe");
    ASSERT_TRUE(exec.Path.StartsWith("/"));
    EXPECT_TRUE(exec.Path.EndsWith(std::string("/").append(ProgramNameInstance().c_str())));
    EXPECT_EQ(ProgramNameInstance(), "util_system_test");
}

TEST(ExecPathTest, ReadsLinksAndReportsFailures) {
    char dir[] = "/tmp/execpath-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/link";
    // A long target makes the read start over with a doubled buffer whenever the previous one was
    // filled.
    const std::string target(3000, 'a');
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(ReadLinkWhole(TString(link.c_str())), TString(target.c_str()));
    unlink(link.c_str());
    rmdir(dir);

    // The link and its directory are gone by now, so readlink fails with errno 2. The message
    // carries the thrower's location prefix.
    try {
        ReadLinkWhole(TString(link.c_str()));
        FAIL() << "read a missing link";
    } catch (const kexception& exc) {
        EXPECT_EQ(std::string(exc.what()), "util/system/fs:143: can't read link " + link + ", errno = 2");
    }
}
