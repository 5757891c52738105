/*
 * Loads libm, finds cos and calls it, and checks that a missing symbol gives null and that a move
 * empties the source. It also checks the text of a failed load and that dlerror is left clear.
 */
#include "util/system/dynlib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "util/generic/exception.h"

TEST(DynamicLibraryTest, LoadsAndFindsSymbols) {
    TDynamicLibrary math = OpenDynamicLibrary("libm.so.6");
    ASSERT_NE(math.Handle(), nullptr);
    auto* cosine = reinterpret_cast<double (*)(double)>(math.FindSymbol("cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(math.FindSymbol("no_such_symbol_here"), nullptr);
    TDynamicLibrary moved = std::move(math);
    EXPECT_EQ(math.Handle(), nullptr);
    EXPECT_NE(moved.Handle(), nullptr);
}

TEST(DynamicLibraryTest, FailureCarriesTheLoaderText) {
    try {
        OpenDynamicLibrary("libveskler-missing.so");
        FAIL() << "loaded a missing library";
    } catch (const kexception& exc) {
        // The message begins with the throw location, then the loader's text, which starts with
        // the path.
        EXPECT_THAT(exc.what(), testing::StartsWith("util/system/dynlib:56: libveskler-missing.so: "));
    }
    TMutexGuard guard(DynamicLibraryLockInstance());
    EXPECT_EQ(DlErrorText(), "");  // read and cleared by the failed load
}
