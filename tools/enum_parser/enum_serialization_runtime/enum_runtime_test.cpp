/*
 * Checks the name lookup on a table with several ordinary names and on one whose names are
 * prefixes of each other. Also checks the exact text of the unknown-name error, built from the
 * value-ordered copy.
 */
#include "tools/enum_parser/enum_serialization_runtime/enum_runtime.h"

#include <gtest/gtest.h>

#include "util/generic/exception.h"

using namespace NEnumSerializationRuntime;

namespace {
    // The poller kinds of the coroutine engine, as the generated tables hold them.
    constexpr TEnumStringPair ByValue[] = {
        {0, "default"}, {1, "select"}, {2, "poll"}, {3, "epoll"}, {4, "kqueue"},
    };
    // Sorted bytewise, as FindEnumByName requires, so "kqueue" (4) comes before "poll" (2)
    // whatever their values.
    constexpr TEnumStringPair ByName[] = {
        {0, "default"}, {3, "epoll"}, {4, "kqueue"}, {2, "poll"}, {1, "select"},
    };
    // Names that are prefixes of each other.
    constexpr TEnumStringPair Prefixes[] = {
        {1, "a"}, {2, "ab"}, {3, "abc"}, {4, "b"},
    };
}  // namespace

TEST(EnumRuntimeTest, FindsExactNamesOnly) {
    struct TCase {
        TStringBuf Name;
        i64 Key;  // -1: not found
    };
    // "Epoll" sorts before "default" because upper-case bytes are lower, so the search lands on
    // "default" and the mismatch gives null. "zzz" runs past the end.
    const TCase cases[] = {
        {"default", 0}, {"select", 1}, {"poll", 2}, {"epoll", 3}, {"kqueue", 4},
        {"Epoll", -1},  {"epol", -1},  {"epolll", -1}, {"", -1}, {"zzz", -1},
    };
    for (const TCase& c : cases) {
        const TEnumStringPair* hit = FindEnumByName(ByName, 5, c.Name);
        EXPECT_EQ(hit ? hit->Key : -1, c.Key) << c.Name;
    }
    for (const TEnumStringPair& entry : Prefixes) {
        const TEnumStringPair* hit = FindEnumByName(Prefixes, 4, entry.Name);
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ(hit->Key, entry.Key);
    }
    // "aa" lands on "ab", the first name not below it, which is not equal, so nothing is found.
    // With count 0 the range is empty.
    EXPECT_EQ(FindEnumByName(Prefixes, 4, "aa"), nullptr);
    EXPECT_EQ(FindEnumByName(Prefixes, 0, "a"), nullptr);
}

TEST(EnumRuntimeTest, TheErrorListsEveryNameInValueOrder) {
    try {
        ThrowUndefinedNameException("Epoll", "EContPoller", ByValue, 5);
        FAIL() << "no exception";
    } catch (const kexception& err) {
        EXPECT_STREQ(err.what(),
                     "tools/enum_parser/enum_serialization_runtime/enum_runtime:70: Key 'Epoll' not found in enum "
                     "EContPoller. Valid options are: 'default', 'select', 'poll', 'epoll', 'kqueue'. ");
    }
}
