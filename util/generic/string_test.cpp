/*
 * Tests TString's sharing rules: every empty construction lands on the uncounted static block,
 * copies share a block until a mutation detaches it, moves leave the source on the static block,
 * and rvalue concatenation reuses the left block. Further cases cover Assign and Unshare edge
 * cases, joining, in-place lowering that copies only when a byte changes, balanced counts under
 * concurrent copies, and SubString's bounds.
 */
#include "util/generic/string.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {
    // A default-constructed TString points at the static empty block, so this pointer identifies
    // that block in the checks below.
    const char* EmptyData() {
        static const TString empty;
        return empty.data();
    }
}  // namespace

TEST(TStringTest, EveryEmptyConstructionSharesTheStaticBlock) {
    const char* anything = "ignored";
    // The null pointer goes through the constructor's null check to length 0, and (anything,
    // anything) is a zero-length range; both end on the static block.
    const TString cases[] = {TString(), TString(nullptr), TString(""), TString(anything, size_t(0)),
                             TString(anything, anything)};
    for (const TString& s : cases) {
        EXPECT_EQ(s.data(), EmptyData());
        EXPECT_EQ(s.RefCount(), 0);
        EXPECT_EQ(*s.c_str(), '\0');
        // Ref skips the static block, so copying leaves its count at 0.
        TString copy = s;
        EXPECT_EQ(copy.RefCount(), 0);
    }
}

TEST(TStringTest, CopySharesAndChangeDetaches) {
    TString first("a long enough text to leave the inline storage");
    TString second = first;
    EXPECT_EQ(first.data(), second.data());
    EXPECT_EQ(first.RefCount(), 2);

    // Mutable sees a count of 2, so Unshare copies the bytes and releases one reference, which
    // drops first's count to 1.
    second.append("!");
    EXPECT_EQ(first, "a long enough text to leave the inline storage");
    EXPECT_EQ(second, "a long enough text to leave the inline storage!");
    EXPECT_NE(first.data(), second.data());
    EXPECT_EQ(first.RefCount(), 1);
    EXPECT_EQ(second.RefCount(), 1);
}

TEST(TStringTest, MoveLeavesTheSourceEmptyAndUsable) {
    TString source("abc");
    // The move constructor exchanges the static block into the source, so the source stays valid
    // and can be appended to.
    TString target(std::move(source));
    EXPECT_EQ(target, "abc");
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(source.data(), EmptyData());
    source.append("again");
    EXPECT_EQ(source, "again");
}

TEST(TStringTest, AssignOfNothingToASharedStringTakesTheEmptyBlock) {
    TString first("shared");
    TString second = first;
    // The block is shared and len is 0, so Assign takes the static block instead of allocating,
    // and first becomes the sole owner.
    second.Assign("x", 0);
    EXPECT_EQ(second.data(), EmptyData());
    EXPECT_EQ(first.RefCount(), 1);
}

TEST(TStringTest, AssignOfOwnSubRange) {
    TString s("0123456789");
    // The block is unique, so std::string::assign is given a source that overlaps its own bytes.
    s.Assign(s.data() + 3, 4);
    EXPECT_EQ(s, "3456");
}

TEST(TStringTest, UnsharingTheEmptyBlockGivesAPrivateEmptyBlock) {
    TString s;
    // Unshare allocates even when the string is on the static block, giving a private block with
    // count 1.
    s.Unshare();
    EXPECT_TRUE(s.empty());
    EXPECT_NE(s.data(), EmptyData());
    EXPECT_EQ(s.RefCount(), 1);
}

TEST(TStringTest, ClearedStringIsEmptyButOwnsItsBlock) {
    TString s("text");
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_NE(s.data(), EmptyData());
}

TEST(TStringTest, RvalueConcatenationMovesTheLeftBlock) {
    TString left("left");
    // The rvalue overload appends to left in place and moves its block into the result, leaving
    // left on the static block.
    TString result = std::move(left) + ", right";
    EXPECT_EQ(result, "left, right");
    EXPECT_TRUE(left.empty());
    left.append("reused");
    EXPECT_EQ(left, "reused");

    TString other("a");
    TString joined = std::move(other) + TString("b");
    EXPECT_EQ(joined, "ab");
    EXPECT_TRUE(other.empty());
}

TEST(TStringTest, ConstConcatenationsBuildNewStrings) {
    const TString a("ab");
    EXPECT_EQ(a + "cd", "abcd");
    EXPECT_EQ(a + static_cast<const char*>(nullptr), "ab");
    EXPECT_EQ(a + TStringBuf("x"), "abx");
    EXPECT_EQ(ConcatThree(a, "--", 2, TString("z")), "ab--z");
    EXPECT_EQ(a, "ab");
    // Each result is built in a new block, so a's block never gains a second reference.
    EXPECT_EQ(a.RefCount(), 1);
}

TEST(TStringTest, JoinStringRange) {
    struct TCase {
        std::vector<TString> Parts;
        const char* Expected;
    };
    // An empty range returns early, a single part gets no separator, and empty parts still get
    // separators, so two empties give ",".
    const TCase cases[] = {
        {{}, ""},
        {{"one"}, "one"},
        {{"a", "", "b"}, "a,,b"},
        {{"", ""}, ","},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(JoinStringRange(c.Parts.begin(), c.Parts.end(), ","), c.Expected);
    }
    std::vector<TString> empties{"", ""};
    // The total is 0, so reserve is skipped; the result is still empty.
    TString joined = JoinStringRange(empties.begin(), empties.end(), "");
    EXPECT_TRUE(joined.empty());
}

TEST(TStringTest, ToLowerInPlace) {
    TString lower("already lower");
    TString shared = lower;
    // No byte changes, so Detach is never called and the block stays shared with count 2.
    EXPECT_FALSE(shared.ToLowerInPlace());
    EXPECT_EQ(shared.data(), lower.data());
    EXPECT_EQ(lower.RefCount(), 2);

    TString upper("ABC");
    TString upperCopy = upper;
    EXPECT_TRUE(upperCopy.ToLowerInPlace());
    EXPECT_EQ(upperCopy, "abc");
    EXPECT_EQ(upper, "ABC");

    TString high("\xC0\xC9\xDF");
    // These bytes lie outside 'A'..'Z', so none changes and false comes back.
    EXPECT_FALSE(high.ToLowerInPlace());
    EXPECT_EQ(high, "\xC0\xC9\xDF");
}

TEST(TStringTest, CopiesSharedAcrossThreadsKeepTheCount) {
    const TString origin("shared between threads, long enough to be on the heap");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each iteration adds and drops two references; the atomic steps must balance so origin's
        // count ends at 1.
        threads.emplace_back([&origin] {
            for (int i = 0; i < 10000; ++i) {
                TString copy = origin;
                TString another = copy;
                ASSERT_EQ(another.size(), origin.size());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(origin.RefCount(), 1);
}

TEST(TStringTest, SubStringCutsTheCountAndRefusesAPositionPastTheEnd) {
    const TString text = "secret";
    struct TCase {
        size_t Pos;
        size_t Count;
        const char* Expected;
    };
    // Counts past the end are cut to what is left, npos included, and a position equal to the size
    // gives an empty result.
    const TCase cases[] = {
        {0, 6, "secret"}, {0, 100, "secret"}, {2, 3, "cre"}, {4, TString::npos, "et"}, {6, 1, ""}, {0, 0, ""},
    };
    for (const TCase& c : cases) {
        const TString part = SubString(text, c.Pos, c.Count);
        EXPECT_EQ(part, c.Expected) << c.Pos << " " << c.Count;
        if (!part.empty()) {
            EXPECT_NE(part.data(), text.data());
        }
    }
    try {
        // Position 7 exceeds the size 6, so this throws where substr would clamp.
        SubString(text, 7, 1);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "string_view::substr");
    }
}

TEST(TStringTest, StdStringSize) {
    EXPECT_EQ(StdStringSize(std::string()), 0u);
    // The embedded NUL is counted, so the size is 3.
    EXPECT_EQ(StdStringSize(std::string("a\0b", 3)), 3u);
}
