/*
 * Tests TErrorLog's line format and its single write per line. TWriteRecorder keeps each stream
 * write as its own string. LineAfterTime runs one logging call against a recorder, checks that
 * exactly one write happened with the expected prefix and a time read just before or after the
 * call, and returns the rest of the line. The format tests compare that rest exactly against the
 * padding, field-skipping and escaping rules. The last test logs from many threads through the
 * process log and parses captured standard error.
 */
#include "internal/validation/error_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/datetime/localtime.h"

using namespace NValidation;

namespace {
    // Keeps every write apart, so a test sees how lines reach the stream.
    class TWriteRecorder: public IOutputStream {
    public:
        std::vector<std::string> Writes;

    protected:
        void DoWrite(const void* buf, size_t len) override {
            // The lock lets the recorder accept writes from several threads without racing on
            // Writes.
            const std::lock_guard<std::mutex> guard(Lock_);
            Writes.emplace_back(static_cast<const char*>(buf), len);
        }

    private:
        std::mutex Lock_;
    };

    ui64 Now() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // "EROR[" + the 19-character time + "] " comes before the message.
    constexpr size_t MessageColumn = 26;

    // The one line `log` writes, checked for its prefix and time; returns it
    // from the message on.
    std::string LineAfterTime(const std::function<void(TErrorLog&)>& log) {
        TWriteRecorder out;
        TErrorLog errorLog(out);
        // Reading the clock before and after the call lets the line's second be either value, so a
        // call that crosses a second boundary still passes.
        const TString before = FormatLocalTime(Now());
        log(errorLog);
        const TString after = FormatLocalTime(Now());
        EXPECT_EQ(out.Writes.size(), 1u);
        // EXPECT_EQ does not stop the test, so this return keeps Writes[0] from being read when no
        // write happened.
        if (out.Writes.size() != 1) {
            return {};
        }
        const std::string& line = out.Writes[0];
        EXPECT_EQ(line.substr(0, 5), "EROR[");
        const std::string time = line.substr(5, 19);
        EXPECT_TRUE(time == before.c_str() || time == after.c_str()) << time;
        EXPECT_EQ(line.substr(24, 2), "] ");
        return line.substr(MessageColumn);
    }
}  // namespace

TEST(ErrorLogTest, MessageColumnIsThirtyNineWideThenOneBlank) {
    const struct {
        size_t Length;
        std::string Tail;  // what follows the message
    } cases[] = {
        {0, std::string(39, ' ') + " type=\"t\" \n"},
        {33, std::string(6, ' ') + " type=\"t\" \n"},
        {38, "  type=\"t\" \n"},
        {39, " type=\"t\" \n"},
        {52, " type=\"t\" \n"},
    };
    // The tails follow from 39 columns plus one separator: length 0 gets 40 blanks, 33 gets 7, 38
    // gets 2, and 39 and 52 get only the separator.
    for (const auto& c : cases) {
        const std::string message(c.Length, 'm');
        const std::string line =
            LineAfterTime([&](TErrorLog& log) { log.LogErrorWithType(TString(message.c_str()), "type", "t"); });
        EXPECT_EQ(line, message + c.Tail) << c.Length;
    }
    // The first field of a 33-character message starts in column 41 of the message part.
    const std::string line = LineAfterTime(
        [](TErrorLog& log) { log.LogErrorWithErr("Failed to call validation service", "err", "x"); });
    // 33 bytes, 6 filler blanks and the separator make 40, so "err=" begins at offset 40 of the
    // returned text.
    EXPECT_EQ(line.find("err="), 40u);
    // Without fields: the message, its filler, one blank and the line feed.
    EXPECT_EQ(LineAfterTime([](TErrorLog& log) { log.LogErrorMessage("short"); }),
              "short" + std::string(34, ' ') + " \n");
}

TEST(ErrorLogTest, FieldsAreSkippedByKeyAndValueKind) {
    const std::string pad(36, ' ');  // "msg" takes 3 of the 39 columns
    const TString empty;
    const struct {
        const char* Name;
        std::function<void(TErrorLog&)> Log;
        std::string Fields;
    } cases[] = {
        {"type", [](TErrorLog& log) { log.LogErrorWithType("msg", "type", "gitlab"); }, "type=\"gitlab\" "},
        {"empty type", [](TErrorLog& log) { log.LogErrorWithType("msg", "type", ""); }, ""},
        {"null type key", [](TErrorLog& log) { log.LogErrorWithType("msg", nullptr, "gitlab"); }, ""},
        {"err", [](TErrorLog& log) { log.LogErrorWithErr("msg", "err", "timed out"); }, "err=\"timed out\" "},
        {"empty C-string err", [](TErrorLog& log) { log.LogErrorWithErr("msg", "err", ""); }, "err=\"\" "},
        {"null C-string err", [](TErrorLog& log) { log.LogErrorWithErr("msg", "err", nullptr); }, ""},
        {"err text", [](TErrorLog& log) { log.LogErrorWithErrText("msg", "err", "refused"); }, "err=\"refused\" "},
        {"empty err text", [&](TErrorLog& log) { log.LogErrorWithErrText("msg", "err", empty); }, ""},
        {"type and err", [](TErrorLog& log) { log.LogErrorWithTypeAndErr("msg", "type", "t", "err", "e"); },
         "type=\"t\" err=\"e\" "},
        {"type and empty C-string err",
         [](TErrorLog& log) { log.LogErrorWithTypeAndErr("msg", "type", "t", "err", ""); }, "type=\"t\" err=\"\" "},
        {"empty type and err", [](TErrorLog& log) { log.LogErrorWithTypeAndErr("msg", "type", "", "err", "e"); },
         "err=\"e\" "},
        {"type and err text",
         [](TErrorLog& log) { log.LogErrorWithTypeAndErrText("msg", "type", "t", "err", "bad gateway"); },
         "type=\"t\" err=\"bad gateway\" "},
        {"type and empty err text",
         [&](TErrorLog& log) { log.LogErrorWithTypeAndErrText("msg", "type", "t", "err", empty); }, "type=\"t\" "},
        {"null err key", [](TErrorLog& log) { log.LogErrorWithTypeAndErrText("msg", "type", "t", nullptr, "e"); },
         "type=\"t\" "},
    };
    for (const auto& c : cases) {
        // All cases share "msg", its filler and the separator; only the fields differ, and each
        // written field ends with its own blank.
        EXPECT_EQ(LineAfterTime(c.Log), "msg" + pad + " " + c.Fields + "\n") << c.Name;
    }
}

TEST(ErrorLogTest, ValuesAreCEscapedSoALineStaysOneLine) {
    // The separate "7" literal keeps the compiler from reading \x017 as one hex escape.
    static const char raw[] = "say \"hi\"\nback\\slash\ttab\r\x01" "7\x7f??";
    const TString value(raw, sizeof(raw) - 1);
    const std::string line =
        LineAfterTime([&](TErrorLog& log) { log.LogErrorWithTypeAndErrText("m", "type", "\"\n", "err", value); });
    // The expected text records the escaper's choices: byte 1 before a digit as three-digit octal
    // \001, byte 0x7f as \x7F, and the first of the two question marks as \x3F.
    EXPECT_EQ(line, std::string("m").append(38, ' ') + " type=\"\\\"\\n\" " +
                        "err=\"say \\\"hi\\\"\\nback\\\\slash\\ttab\\r\\0017\\x7F\\x3F?\" \n");
    // The only line feed left is the terminator, so no escaped value split the line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(ErrorLogTest, ProcessLogWritesWholeLinesToStandardErrorFromManyThreads) {
    constexpr int Threads = 8;
    constexpr int LinesPerThread = 400;
    // ErrorLog() writes to standard error, so redirecting it here lets the test read back every
    // line.
    testing::internal::CaptureStderr();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([t] {
                // Long enough lines that a split write would show.
                const TString err(std::string(300 + t, char('a' + t)).c_str());
                for (int i = 0; i < LinesPerThread; ++i) {
                    // "t-i" is unique per line, so a lost or doubled line shows up in `seen`.
                    const std::string type = std::to_string(t) + "-" + std::to_string(i);
                    ErrorLog().LogErrorWithTypeAndErrText("Failed to call validation service", "type",
                                                          TStringBuf(type.data(), type.size()), "err", err);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    // These run after every thread has joined, so they must be the last two lines.
    LogFailure("Failed to make validation service request");
    LogEmptyResponse("Failed to call SSL validation service");
    const std::string captured = testing::internal::GetCapturedStderr();

    // A line matches only if it has the padded 33-byte message, both fields and nothing else; a
    // split or interleaved write fails to match and lands in `tail`.
    const std::regex shape(
        R"re(EROR\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Failed to call validation service       type="(\d)-(\d+)" err="([a-h]+)" )re");
    std::set<std::string> seen;
    std::istringstream lines(captured);
    std::string line;
    size_t count = 0;
    std::vector<std::string> tail;
    while (std::getline(lines, line)) {
        ++count;
        std::smatch match;
        if (!std::regex_match(line, match, shape)) {
            tail.push_back(line);
            continue;
        }
        const int t = std::stoi(match[1]);
        // The err value must be exactly thread t's run of letters, which catches a line assembled
        // from two threads.
        EXPECT_EQ(match[3].str(), std::string(300 + t, char('a' + t)));
        // insert reports false for a repeated "t-i" pair, flagging a duplicated line.
        EXPECT_TRUE(seen.insert(match[1].str() + "-" + match[2].str()).second);
    }
    EXPECT_EQ(seen.size(), size_t(Threads * LinesPerThread));
    // 8 threads × 400 lines, plus the two single calls, gives 3202 lines.
    EXPECT_EQ(count, size_t(Threads * LinesPerThread + 2));
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0].substr(MessageColumn), "Failed to make validation service request ");
    // The 37-byte message gets 2 filler blanks and the separator before its field.
    EXPECT_EQ(tail[1].substr(MessageColumn), "Failed to call SSL validation service   err=\"empty response\" ");
}
