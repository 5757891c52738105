/*
 * Tests the standard-stream wrappers and the debug output: write and flush failures on a device
 * that is always full, the singleton's addresses, and an error-swallowing wrapper. It also checks
 * how DBGOUT routes debug text, using death tests so each variant starts in a fresh child process.
 */
#include "util/stream/std.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/generic/exception.h"
#include "util/stream/debug.h"
#include "util/stream/null.h"

TEST(TStdOutputTest, AFullDeviceReportsTheFailure) {
    // /dev/full fails every write with ENOSPC.
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Unbuffered, so the fwrite itself reaches the device and fails at once.
    std::setvbuf(full, nullptr, _IONBF, 0);
    TStdOutput out(full);
    try {
        out.Write("abc", 3);
        FAIL() << "no exception";
    } catch (const TSystemError& err) {
        EXPECT_EQ(err.Status(), ENOSPC);
        EXPECT_STREQ(err.what(), "(Error 28: No space left on device) util/stream/output:394: write failed");
    }
    std::fclose(full);

    FILE* buffered = std::fopen("/dev/full", "w");
    ASSERT_NE(buffered, nullptr);
    TStdOutput later(buffered);
    later.Write("abc", 3);  // sits in stdio's buffer
    try {
        // Finish reaches DoFlush through the default DoFinish, and the buffered bytes fail in
        // fflush.
        later.Finish();
        FAIL() << "no exception";
    } catch (const TSystemError& err) {
        EXPECT_STREQ(err.what(), "(Error 28: No space left on device) util/stream/output:400: fflush failed");
    }
    std::fclose(buffered);
}

TEST(TStdOutputTest, TheSingletonWrapsTheCStreams) {
    EXPECT_EQ(StdErrStream(), &StdIOStreamsInstance()->Err);
    EXPECT_EQ(StdOutStream(), &StdIOStreamsInstance()->Out);
}

TEST(TErrorSwallowingOutputTest, FailuresOfTheSlaveNeverReachTheCaller) {
    class TFailing: public IOutputStream {
    protected:
        void DoWrite(const void*, size_t) override { Fail(); }
        void DoFlush() override { Fail(); }

    private:
        static void Fail() { throw TSystemError(ENOSPC); }
    } failing;
    // The slave throws from both write and flush, and neither exception comes out of the wrapper.
    TErrorSwallowingOutput out(&failing);
    EXPECT_NO_THROW(out << "text" << '\n');
    EXPECT_NO_THROW(out.Flush());
}

// "DBGOUT" is read once per process, so each case runs in a child.
TEST(DebugOutputDeathTest, DbgoutDecidesWhereTheTextGoes) {
    // With DBGOUT unset the debug stream is the null stream, so only "[end]" reaches standard
    // error. The cast picks the null singleton's TNullOutput base so the two pointers compare as
    // output streams.
    EXPECT_EXIT(
        {
            ::unsetenv("DBGOUT");
            *DebugOutputStream() << "hidden";
            DebugOutputStream()->Flush();
            std::fputs("[end]", stderr);
            std::exit(DebugOutputStream() == static_cast<TNullOutput*>(NullIOInstance()) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^\\[end\\]$");
    // The value 1 turns output on at level 1, and the text reaches standard error, where
    // EXPECT_EXIT matches it.
    EXPECT_EXIT(
        {
            ::setenv("DBGOUT", "1", 1);
            *DebugOutputStream() << "shown\n";
            DebugOutputStream()->Flush();
            std::exit(DebugOutputInstance()->Level == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^shown\n$");
    // Any value turns it on; only a number sets a level.
    EXPECT_EXIT(
        {
            ::setenv("DBGOUT", "yes", 1);
            *DebugOutputStream() << "on";
            DebugOutputStream()->Flush();
            std::exit(DebugOutputInstance()->Level == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^on$");
}

TEST(DebugOutputDeathTest, AClosedStandardErrorIsNotAnError) {
    // Both standard streams are closed before the first debug write. std::_Exit skips exit
    // handlers and stdio flushing, so only the write and flush above are exercised.
    EXPECT_EXIT(
        {
            ::setenv("DBGOUT", "1", 1);
            std::fclose(stdout);
            // Standard error closed under the stream: the write fails inside.
            std::FILE* err = stderr;
            std::fclose(err);
            *DebugOutputStream() << "lost";
            DebugOutputStream()->Flush();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
