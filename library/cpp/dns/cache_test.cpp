/*
 * Tests of the process-wide DNS cache, run against loopback names and a name under the reserved
 * ".invalid" domain that must fail. The cache keeps entries until exit and every test runs in one
 * process, so each test uses its own ports to get keys that no other test has made. Entries are
 * compared by pointer, since one key must map to one entry.
 */
#include "library/cpp/dns/cache.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

namespace {
    int FamilyOf(const TDnsCacheEntry* entry) {
        return entry->Addr.Info()->ai_family;
    }
}  // namespace

// Each case checks that the host text is kept as asked and that the address family matches the
// literal or name.
TEST(DnsCache, LoopbackNamesResolve) {
    const struct {
        const char* Host;
        int Family;
    } cases[] = {
        {"localhost", AF_INET},
        {"127.0.0.1", AF_INET},
        {"::1", AF_INET6},
        {"[::1]", AF_INET6},
    };
    for (const auto& c : cases) {
        const TDnsCacheEntry* entry = ResolveCached(c.Host, 1234);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->Host, c.Host);
        EXPECT_EQ(FamilyOf(entry), c.Family) << c.Host;
        // The same thread finds the same entry again.
        EXPECT_EQ(ResolveCached(c.Host, 1234), entry);
    }
}

TEST(DnsCache, KeysAreHostTextAndPort) {
    // "::1" and "[::1]" name one address but are different host texts, so they must be different
    // cache keys.
    const TDnsCacheEntry* bare = ResolveCached("::1", 2001);
    const TDnsCacheEntry* bracketed = ResolveCached("[::1]", 2001);
    const TDnsCacheEntry* otherPort = ResolveCached("::1", 2002);
    EXPECT_NE(bare, bracketed);
    EXPECT_NE(bare, otherPort);
    EXPECT_EQ(bracketed->Host, "[::1]");
    // sin6_port is in network byte order, hence the comparison with htons(2001).
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(bracketed->Addr.Info()->ai_addr)->sin6_port, htons(2001));
}

TEST(DnsCache, IdsAreDenseInInsertionOrder) {
    // The expected ids assume that nothing else makes address records between these calls.
    const ui64 first = ResolveCached("127.0.0.1", 3001)->Id;
    EXPECT_EQ(ResolveCached("127.0.0.1", 3002)->Id, first + 1);
    // A failed resolution takes no id.
    EXPECT_THROW(ResolveCached("nothing-here.invalid", 3003), TNetworkResolutionError);
    EXPECT_EQ(ResolveCached("127.0.0.1", 3004)->Id, first + 2);
    // A repeated key returns the cached entry, so it keeps its id and takes no new one.
    EXPECT_EQ(ResolveCached("127.0.0.1", 3001)->Id, first);
}

TEST(DnsCache, FailuresAreNotCached) {
    // The second attempt shows the first failure left nothing cached, for both the calling-thread
    // and resolver-thread forms.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(ResolveCached("nothing-here.invalid", 80), TNetworkResolutionError);
        EXPECT_THROW(ResolveCachedViaResolverThread("nothing-here.invalid", 80), TNetworkResolutionError);
    }
}

// Four threads race on one key; each has its own map, yet all must end up with the process-wide
// entry.
TEST(DnsCache, ThreadsShareOneEntryPerKey) {
    const TDnsCacheEntry* seen[4] = {};
    std::thread threads[4];
    for (int i = 0; i < 4; ++i) {
        threads[i] = std::thread([&seen, i] { seen[i] = ResolveCached("localhost", 4001); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const TDnsCacheEntry* entry : seen) {
        EXPECT_EQ(entry, seen[0]);
    }
    EXPECT_EQ(ResolveCached("localhost", 4001), seen[0]);
}

// Entries made by either form are found by the other, in both directions.
TEST(DnsCache, ResolverThreadFormSharesTheCache) {
    const TDnsCacheEntry* viaThread = ResolveCachedViaResolverThread("localhost", 5001);
    ASSERT_NE(viaThread, nullptr);
    EXPECT_EQ(FamilyOf(viaThread), AF_INET);
    EXPECT_EQ(ResolveCached("localhost", 5001), viaThread);
    const TDnsCacheEntry* direct = ResolveCached("::1", 5002);
    EXPECT_EQ(ResolveCachedViaResolverThread("::1", 5002), direct);

    const TDnsCacheEntry* fromOtherThread = nullptr;
    // An entry made from another thread reaches this thread through the process-wide map.
    std::thread([&] { fromOtherThread = ResolveCachedViaResolverThread("[::1]", 5003); }).join();
    EXPECT_EQ(ResolveCachedViaResolverThread("[::1]", 5003), fromOtherThread);
}
