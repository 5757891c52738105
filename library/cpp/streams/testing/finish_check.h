#pragma once

// The rules every compressing filter keeps once it is finished, for the tests.

#include <gtest/gtest.h>

#include <string>

#include "util/stream/testing/string_sink.h"

namespace NStreamsTesting {
    // Writes "abc" and finishes twice; a write after that must throw `error`.
    // Returns the stream, which the second finish must have left alone.
    template <typename TError, typename TCompress, typename... TArgs>
    std::string FinishTwiceThenWrite(const std::string& error, TArgs... args) {
        TStringSink sink;
        TCompress out(&sink, args...);
        out.Write("abc", 3);
        out.Finish();
        const TString once = sink.Text;
        out.Finish();
        out.Flush();
        EXPECT_EQ(sink.Text, once);
        try {
            out.Write("x", 1);
            ADD_FAILURE() << "a write after finish was taken";
        } catch (const TError& e) {
            EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
        }
        return std::string(sink.Text.data(), sink.Text.size());
    }
}  // namespace NStreamsTesting
