/*
 * Death tests for the failure record. Each runs the failing call in a gtest death-test child and
 * matches its stderr against a regular expression, with ReportTimePattern in the place of the date
 * and time. They cover the zone suffix, null and empty conditions and functions, the dropped
 * leading space, the file and function that K_VERIFY fills in, and the 300-frame limit of the
 * backtrace. The backtrace and WriteCStringOrNull tests check the formatting helpers directly.
 */
#include "util/system/fatal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "util/stream/output.h"
#include "util/stream/testing/string_sink.h"
#include "util/system/backtrace.h"
#include "util/system/testing/failure_report.h"

namespace {
    // Dies with the record written in the zone given as a POSIX TZ text.
    void ReportInZone(const char* zone, const char* condition, const char* function, const char* message) {
        // localtime_r follows TZ only after tzset. This runs inside the death-test child, so the
        // zone does not carry over into later tests.
        setenv("TZ", zone, 1);
        tzset();
        WriteFailureReportAndAbort(17, function, condition, message, strlen(message), "util/x/y");
    }

    // noinline, plus the empty asm after the recursive call, keeps each level as its own frame, so
    // Recurse(400) leaves more than 300 frames above K_FAIL.
    [[noreturn]] __attribute__((noinline)) void Recurse(int depth) {
        if (depth == 0) {
            K_FAIL("deep %d", depth);
        }
        Recurse(depth - 1);
        asm volatile("");
    }
}  // namespace

TEST(FailureReportDeathTest, RecordLinesAndZones) {
    struct TCase {
        const char* Zone;
        const char* Condition;
        const char* Function;
        const char* Message;
        std::string Expected;
    };
    // POSIX TZ signs run opposite to the printed offset. IST-5:30 is 5 h 30 min east and prints
    // +0530; BRT3 is 3 h west and prints -0300. XXX-0:00:30 is 30 s east, which falls inside the
    // one-minute band that prints Z. An empty condition is not null, so the record still reads
    // VERIFY and has two spaces after "requirement". A null function prints "(null)".
    const TCase cases[] = {
        {"UTC0", "x != 0", "Check", "broken",
         std::string("^VERIFY failed \\(") + ReportTimePattern +
             "Z\\): broken\n  util/x/y:17\n  Check\\(\\): requirement x != 0 failed\n"},
        {"IST-5:30", nullptr, "Check", "m",
         std::string("^FAIL \\(") + ReportTimePattern + "\\+0530\\): m\n  util/x/y:17\n  Check\\(\\) failed\n"},
        {"BRT3", "", "Check", "",
         std::string("^VERIFY failed \\(") + ReportTimePattern +
             "-0300\\): \n  util/x/y:17\n  Check\\(\\): requirement  failed\n"},
        {"XXX-0:00:30", "c", nullptr, "m",
         std::string("^VERIFY failed \\(") + ReportTimePattern +
             "Z\\): m\n  util/x/y:17\n  \\(null\\)\\(\\): requirement c failed\n"},
    };
    for (const TCase& c : cases) {
        EXPECT_DEATH(ReportInZone(c.Zone, c.Condition, c.Function, c.Message), c.Expected) << c.Zone;
    }
}

TEST(FailureReportDeathTest, FailAndAbortFormatsAndDropsTheLeadingSpace) {
    // No zone is set here, so any offset or Z is accepted. The format's leading space must be gone
    // after the colon.
    const std::string expected = std::string("^VERIFY failed \\(") + ReportTimePattern +
                                 ".*\\): must not quietly close bad descriptor: fd=-1\n"
                                 "  util/system/file:99\n"
                                 "  Close\\(\\): requirement fd >= 0 failed\n";
    EXPECT_DEATH(
        FailAndAbort("util/system/file", 99, "Close", "fd >= 0", " must not quietly close bad descriptor: fd=%d", -1),
        expected);
}

TEST(FailureReportDeathTest, VerifyMacroNamesThisFile) {
    const int zero = 0;
    // K_SOURCE_FILE yields the path without its extension, and __func__ inside a gtest body is
    // TestBody.
    EXPECT_DEATH(K_VERIFY(zero == 1, "value %d", zero),
                 "\\): value 0\n  util/system/fatal_test:[0-9]+\n  TestBody\\(\\): requirement zero == 1 failed\n");
}

TEST(FailureReportDeathTest, DeepStackPrintsAtMost300Frames) {
    // 300 frames of the backtrace after the three record lines; nothing more.
    std::string frames;
    for (int i = 0; i < 300; ++i) {
        frames += "[^\n]*\\+[0-9]+ \\(0x[0-9A-F]+\\)\n";
    }
    // The stack is over 400 frames deep, yet the pattern allows exactly 300 frame lines before the
    // end of output. A match therefore shows that printing stops at 300.
    EXPECT_DEATH(Recurse(400), "\\) failed\n" + frames + "$");
}

TEST(BackTraceTest, UnknownAddressPrintsQuestionMarks) {
    TStringSink out;
    void* frames[] = {reinterpret_cast<void*>(0x10)};
    FormatBackTrace(&out, frames, 1);
    EXPECT_EQ(out.Text, "??+0 (0x10)\n");
}

TEST(BackTraceTest, CaptureNamesTheCallers) {
    TBackTrace trace;
    trace.Capture();
    ASSERT_GT(trace.Size(), 0u);
    const TString text = trace.ToString();
    EXPECT_NE(text.find("BackTraceTest_CaptureNamesTheCallers_Test::TestBody"), TString::npos) << text;
}

TEST(BackTraceTest, ThrownExceptionsCarryNoFrames) {
    try {
        throw 1;
    } catch (...) {
        TBackTrace trace;
        // A thrown int carries no captured stack, so nothing is recorded.
        trace.CaptureCurrentException();
        EXPECT_EQ(trace.Size(), 0u);
    }
}

TEST(WriteCStringOrNullTest, NullPrintsAsNull) {
    TStringSink out;
    WriteCStringOrNull(out, nullptr);
    WriteCStringOrNull(out, "x");
    EXPECT_EQ(out.Text, "(null)x");
}
