/*
 * Tests IOutputStream's defaults through a stream that records each DoWrite and DoFlush as text.
 * Each expectation therefore lists the calls in the order they reached the stream.
 */
#include "util/stream/output.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
    // Records every call that reaches the stream.
    class TRecordingOutput: public IOutputStream {
    public:
        // One entry per call: "write:" followed by the bytes, or "flush".
        std::vector<TString> Calls;

    protected:
        void DoWrite(const void* buf, size_t len) override {
            Calls.push_back("write:" + TString(static_cast<const char*>(buf), len));
        }
        void DoFlush() override { Calls.push_back("flush"); }
    };
}  // namespace

TEST(IOutputStreamTest, WriteOfNothingNeverReachesTheStream) {
    TRecordingOutput out;
    out.Write("abc", 0);
    out.Write(TStringBuf());
    OutString(out, TString());
    EXPECT_TRUE(out.Calls.empty());
}

TEST(IOutputStreamTest, DefaultsAreBuiltOnDoWrite) {
    TRecordingOutput out;
    // The empty middle part still shows up as a write, and Finish arrives as a flush through the
    // default DoFinish.
    const IOutputStream::TWritePart parts[] = {{"ab", 2}, {"", 0}, {"c", 1}};
    out.Write(parts, 3);
    out.Write('x');
    out.Finish();
    const std::vector<TString> expected = {"write:ab", "write:", "write:c", "write:x", "flush"};
    EXPECT_EQ(out.Calls, expected);
}

TEST(IOutputStreamTest, FormatsNumbersAndText) {
    TRecordingOutput out;
    out << "n=" << -42 << ' ' << 18446744073709551615ull << TString(" end");
    const std::vector<TString> expected = {"write:n=", "write:-42", "write: ", "write:18446744073709551615",
                                           "write: end"};
    EXPECT_EQ(out.Calls, expected);
}

TEST(IOutputStreamTest, OutSignedAndUnsignedWriteOnce) {
    TRecordingOutput out;
    // Written this way because the literal 2147483648 does not fit in an int, so its negation
    // would not be an int either.
    OutSigned(out, -2147483647 - 1);
    OutSigned(out, 0);
    OutUnsigned(out, 4294967295u);
    const std::vector<TString> expected = {"write:-2147483648", "write:0", "write:4294967295"};
    EXPECT_EQ(out.Calls, expected);
}
