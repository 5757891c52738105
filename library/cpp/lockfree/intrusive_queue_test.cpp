/*
 * Checks TIntrusiveQueue's first-in-first-out order on one thread, including items pushed while
 * older ones wait in the consumer's taken part and a popped item queued again. Then four producers
 * race one consumer, and each producer's items must leave in the order it pushed them.
 */
#include "library/cpp/lockfree/intrusive_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {
    // Producer and Seq let the consumer check the order for each producer; Next is the queue's
    // link.
    struct TItem {
        int Producer = 0;
        int Seq = 0;
        TItem* Next = nullptr;
    };

    using TQueue = TIntrusiveQueue<TItem, &TItem::Next>;
}  // namespace

TEST(IntrusiveQueue, OneThreadGetsItsItemsBackInOrder) {
    TQueue queue;
    TItem* got = nullptr;
    EXPECT_FALSE(queue.Pop(&got));
    std::vector<TItem> items(5);
    queue.Push(&items[0]);
    queue.Push(&items[1]);
    ASSERT_TRUE(queue.Pop(&got));
    EXPECT_EQ(got, &items[0]);
    // Pushed while older items wait in the taken part: they come after them.
    queue.Push(&items[2]);
    // items[0] was already popped, so its link may be reused.
    queue.Push(&items[0]);  // popped items may be queued again
    for (TItem* expected : {&items[1], &items[2], &items[0]}) {
        ASSERT_TRUE(queue.Pop(&got));
        EXPECT_EQ(got, expected);
    }
    EXPECT_FALSE(queue.Pop(&got));
}

TEST(IntrusiveQueue, ProducersRacingOneConsumerKeepTheirOrder) {
    constexpr int Producers = 4;
    constexpr int PerProducer = 20000;
    TQueue queue;
    std::vector<std::vector<TItem>> items(Producers, std::vector<TItem>(PerProducer));
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < PerProducer; ++i) {
                items[p][i].Producer = p;
                items[p][i].Seq = i;
                queue.Push(&items[p][i]);
            }
        });
    }
    // next[p] is the Seq expected next from producer p.
    std::vector<int> next(Producers, 0);
    int popped = 0;
    int outOfOrder = 0;
    // The consumer spins until all 80000 items are out, yielding whenever the queue is empty.
    while (popped < Producers * PerProducer) {
        TItem* item;
        if (queue.Pop(&item)) {
            // Any item other than the exact next Seq of its producer counts as out of order.
            outOfOrder += item->Seq != next[item->Producer];
            next[item->Producer] = item->Seq + 1;
            ++popped;
        } else {
            std::this_thread::yield();
        }
    }
    for (auto& t : producers) {
        t.join();
    }
    TItem* extra;
    // Nothing is left once the producers have joined.
    EXPECT_FALSE(queue.Pop(&extra));
    EXPECT_EQ(outOfOrder, 0);
    // Each producer's last item was Seq 19999, so every entry reads 20000.
    EXPECT_EQ(next, std::vector<int>(Producers, PerProducer));
}
