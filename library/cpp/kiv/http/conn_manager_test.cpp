#include "library/cpp/kiv/http/conn_manager.h"

#include <gtest/gtest.h>

#include "util/system/testing/thread_names.h"

namespace {
    using namespace NKiv::NHttp;

    const TConnLimits Limits{40000, 50000};

    TEST(ConnManagerPurge, ShareAndCountPerBucket) {
        struct TCase {
            ui64 Total, Cached, Bucket, Closed;
        };
        const TCase cases[] = {
            // 1000 over the soft limit, 4000 idle: a share of 63/256.
            {41000, 4000, 8, 1},
            {41000, 4000, 3, 1},
            {41000, 4000, 1, 0},
            {41000, 4000, 0, 0},
            {41000, 4000, 100, 24},
            // Few idle connections against many over the limit: everything goes.
            {45000, 10, 1, 1},
            {45000, 10, 7, 7},
            // Below the soft limit the share is at its floor of 8/256.
            {100, 50, 64, 2},
            {100, 50, 2, 1},
        };
        for (const TCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.Total << " " << c.Cached << " " << c.Bucket);
            EXPECT_EQ(PurgeCount(c.Bucket, PurgeShare(c.Total, Limits.Soft, c.Cached)), c.Closed);
        }
        EXPECT_EQ(PurgeShare(41000, Limits.Soft, 4000), 63u);
    }

    TEST(ConnManagerPurge, WhenAPassIsAskedFor) {
        struct TCase {
            ui64 Total, Cached, MaxConnId;
            bool Wanted;
        };
        const TCase cases[] = {
            // q1 = 25001 * 256 / 10001 = 639.
            {45000, 20000, 5000, true},
            // Idle connections spread thin: no more than min(maxId, 1024) / 16.
            {49000, 64, 5000, false},
            {49000, 3, 50, false},
            {49000, 4, 50, true},
            // Few busy connections and few idle ones measured on the range: q1 + q2 < 256.
            {40001, 39000, 5000, true},
            {40500, 100, 5000, true},
        };
        for (const TCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.Total << " " << c.Cached << " " << c.MaxConnId);
            EXPECT_EQ(PurgeWanted(c.Total, c.Cached, c.MaxConnId, Limits), c.Wanted);
        }
        // A wide range and few idle connections against the busy ones: q1 + q2 < 256.
        EXPECT_FALSE(PurgeWanted(30000, 100, 5000, TConnLimits{40000, 1040000}));
    }


    TEST(ConnManager, BucketsAndThreadName) {
        THttpConnManager* manager = THttpConnManager::Instance();
        EXPECT_EQ(manager->Limits.Soft, 40000u);
        EXPECT_EQ(manager->Limits.Hard, 50000u);
        for (ui64 id : {ui64(0), ui64(1), ui64(2), ui64(6), ui64(7), ui64(1000)}) {
            EXPECT_EQ(&manager->Bucket(id), &manager->Bucket(id));
        }
        EXPECT_NE(&manager->Bucket(1), &manager->Bucket(2));
        EXPECT_TRUE(manager->Bucket(5).IsEmpty());
        NKiv::NHttp::THttpConnManager::Instance()->CheckLimits();
        for (int i = 0; i < 100 && !ThreadNamed("KivHttpConnMngr"); ++i) {
            usleep(10000);
        }
        EXPECT_TRUE(ThreadNamed("KivHttpConnMngr"));
    }
}  // namespace
