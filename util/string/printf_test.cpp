/*
 * Tests VsprintfInto through two variadic helpers. The tests check that earlier contents are
 * replaced without touching a string that shared them. Texts on either side of the buffer sizes
 * must come back whole, and the caller's argument list must stay usable for a second call. An
 * unconvertible wide character must make it throw TSystemError with EILSEQ. CpuPackageIdPath is
 * checked as well.
 */
#include "util/string/printf.h"

#include <gtest/gtest.h>

#include <cwchar>

#include "util/generic/exception.h"

namespace {
    void __attribute__((format(printf, 2, 3))) Format(TString& out, const char* format, ...) {
        va_list args;
        va_start(args, format);
        VsprintfInto(out, format, args);
        va_end(args);
    }

    // Formats twice from one argument list: each call must work on a copy.
    void __attribute__((format(printf, 3, 4))) FormatTwice(TString& first, TString& second, const char* format, ...) {
        va_list args;
        va_start(args, format);
        VsprintfInto(first, format, args);
        // Reusing args after the first call is valid only because VsprintfInto formats from a copy
        // each time.
        VsprintfInto(second, format, args);
        va_end(args);
    }
}  // namespace

TEST(VsprintfInto, ReplacesContents) {
    TString out("old contents");
    // sharer holds the same contents as out; it must keep the old text after out is cleared and
    // refilled.
    const TString sharer = out;
    Format(out, "%s=%d", "port", 8080);
    EXPECT_EQ(out, "port=8080");
    EXPECT_EQ(sharer, "old contents");

    // An empty result makes vsnprintf return 0, so nothing is appended and out stays cleared.
    Format(out, "%s", "");
    EXPECT_TRUE(out.empty());
}

TEST(VsprintfInto, ReturnsTextsOfEveryLengthWhole) {
    // Around the 64 KiB pooled block, one doubling, and a jump past the doubling.
    for (size_t len : {0u, 1u, 65535u, 65536u, 70000u, 131071u, 131072u, 200000u}) {
        const std::string text(len, 'x');
        TString out("old");
        // With len 131072, doubling a 65536-byte buffer leaves no room for the NUL, so the retry
        // asks for 131073 bytes instead.
        Format(out, "%s", text.c_str());
        ASSERT_EQ(out.size(), len);
        EXPECT_EQ(std::string(out.data(), out.size()), text);
    }
}

TEST(VsprintfInto, LeavesTheArgumentListForTheCaller) {
    TString first;
    TString second;
    FormatTwice(first, second, "%d-%s", 7, std::string(70000, 'y').c_str());
    // 70002 is "7", "-" and the 70000 y's, which forces at least one retry before the second call
    // reads the same arguments.
    EXPECT_EQ(first.size(), 70002u);
    EXPECT_EQ(first, second);
}

TEST(VsprintfInto, ThrowsWhenFormattingFails) {
    // In the "C" locale a wide character outside ASCII cannot be converted.
    const wchar_t unconvertible[] = {static_cast<wchar_t>(0x44E), 0};
    TString out("old");
    try {
        // Every attempt fails with EILSEQ, so the second failure throws.
        Format(out, "%ls", unconvertible);
        FAIL() << "no exception";
    } catch (const TSystemError& exc) {
        EXPECT_EQ(exc.Status(), EILSEQ);
        EXPECT_TRUE(TStringBuf(exc.what()).Contains("util/string/printf:")) << exc.what();
        EXPECT_TRUE(TStringBuf(exc.what()).EndsWith(": vsnprintf failed to format \"%ls\"")) << exc.what();
    }
}

TEST(CpuPackageIdPath, NamesTheProcessorsTopologyFile) {
    EXPECT_EQ(CpuPackageIdPath(0), "/sys/devices/system/cpu/cpu0/topology/physical_package_id");
    EXPECT_EQ(CpuPackageIdPath(17), "/sys/devices/system/cpu/cpu17/topology/physical_package_id");
}
