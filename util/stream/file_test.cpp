/*
 * Tests the file inputs on real files in a temporary directory and on pipes reached through
 * /proc/self/fd: line reading across buffer refills, skips that seek or read, errors for missing,
 * closed and unseekable files, and whole-file reads at sizes around the 8192-byte default buffer.
 */
#include "util/stream/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "util/system/testing/temp_dir.h"

namespace {
    class TFileInputTest: public ::testing::Test {
    protected:
        TTempDir Dir;
    };

    std::string Lines(size_t count, std::vector<std::string>* lines) {
        std::string data;
        for (size_t i = 0; i < count; ++i) {
            // Lines run up to 500 bytes, so with an 8192-byte buffer many of them cross a refill.
            std::string line(i * 37 % 501, static_cast<char>('a' + i % 26));
            data += line + "\n";
            lines->push_back(line);
        }
        return data;
    }
}  // namespace

TEST_F(TFileInputTest, LinesSpanningRefillsComeBackWhole) {
    std::vector<std::string> expected;
    const std::string path = Dir.Write("lines", Lines(500, &expected));
    TFileInput in(path.c_str());
    std::vector<std::string> got;
    TString line;
    while (in.ReadLine(line)) {
        got.emplace_back(line.data(), line.size());
    }
    EXPECT_EQ(got, expected);
}

TEST_F(TFileInputTest, SkipsNearTheEndStopAtTheEnd) {
    const std::string path = Dir.Write("data", std::string(3000, 'x') + "tail");
    TUnbufferedFileInput in(TString(path.c_str()));
    EXPECT_EQ(in.Skip(2500), 2500u);  // seeks
    // The file is 3004 bytes, so from 2500 the seek is clamped to the end and covers 504.
    EXPECT_EQ(in.Skip(1000), 504u);   // to the end, not past it
    EXPECT_EQ(in.Skip(1000), 0u);
    char ch;
    EXPECT_EQ(in.Read(&ch, 1), 0u);

    TUnbufferedFileInput small(path.c_str());
    EXPECT_EQ(small.Skip(2999), 2999u);
    // 2999 is at least 384 and seeks; 100 is below 384 and reads, finding only 5 bytes left.
    EXPECT_EQ(small.Skip(100), 5u);  // read and dropped
}

TEST_F(TFileInputTest, PipesAreReadButNotSoughtIn) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
    // The writer runs on its own thread so the pipe's limited capacity cannot block the test while
    // 100005 bytes pass through it.
    std::thread writer([fd = fds[1]] {
        const std::string data = std::string(100000, 'p') + "\nend\n";
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    {
        TFileInput in(path.c_str());
        // The 100000-byte line is longer than the buffer, so it is assembled over many refills.
        EXPECT_EQ(in.ReadLine().size(), 100000u);
        EXPECT_EQ(in.ReadLine(), "end");
        TString line;
        EXPECT_FALSE(in.ReadLine(line));
    }
    writer.join();

    int again[2];
    ASSERT_EQ(::pipe(again), 0);
    TUnbufferedFileInput in(TString(("/proc/self/fd/" + std::to_string(again[0])).c_str()));
    try {
        // 1000 bytes take the seeking path, which fails on a pipe with TFileError.
        in.Skip(1000);
        FAIL() << "no exception";
    } catch (const TFileError& err) {
        EXPECT_TRUE(TStringBuf(err.what()).Contains("util/system/file:966: can't seek -1 bytes in \"/proc/self/fd/"))
            << err.what();
    }
    ::close(again[0]);
    ::close(again[1]);
    ::close(fds[0]);
}

TEST_F(TFileInputTest, MissingAndClosedFilesThrow) {
    EXPECT_THROW(TFileInput(Dir.Path("missing").c_str()), TFileError);
    TFile file(Dir.Write("f", "x").c_str(), RdOnly);
    file.Close();
    try {
        TUnbufferedFileInput in(file);
        FAIL() << "no exception";
    } catch (const TIoException& err) {
        EXPECT_TRUE(TStringBuf(err.what()).EndsWith("util/stream/file:25: file (" + Dir.Path("f") + ") not open"))
            << err.what();
    }
}

TEST_F(TFileInputTest, ReadsWholeFilesOfManySizes) {
    // Sizes on both sides of the 8192-byte buffer, plus an empty file and a much larger one.
    for (size_t len : {size_t(0), size_t(1), size_t(8191), size_t(8192), size_t(8193), size_t(100000)}) {
        std::string data(len, 0);
        for (size_t i = 0; i < len; ++i) {
            // The bytes include zero and values above the ASCII range, so the read is checked as
            // binary data.
            data[i] = static_cast<char>(i * 131 % 251);
        }
        TFileInput in(TString(Dir.Write(std::string("f").append(std::to_string(len)), data).c_str()));
        const TString got = in.ReadAll();
        EXPECT_EQ(std::string(got.data(), got.size()), data) << len;
    }
}
