/*
 * Tests TLockFreeQueue and TCountedLockFreeQueue in four ways: against a sequential deque model,
 * with a hand-built node chain, with owning item types whose live instances are counted, and in
 * threaded runs. In the threaded runs, consumers check that each item leaves exactly once and that
 * each producer's items leave in the order it pushed them. Producer p's i-th item is the value p *
 * PerProducer + i, so a consumer can recover both the producer and the position from the value
 * alone.
 */
#include "library/cpp/lockfree/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

// A fixed seed makes the operations repeatable; about 55 of every 100 steps enqueue, so the queue
// tends to grow while empty dequeues still happen early on.
TEST(LockFreeQueue, MatchesADequeUnderRandomOperations) {
    TLockFreeQueue<uintptr_t> queue;
    std::deque<uintptr_t> model;
    std::mt19937 rng(20240517);
    uintptr_t next = 1;
    for (int step = 0; step < 200000; ++step) {
        if (rng() % 100 < 55) {
            queue.Enqueue(next);
            model.push_back(next);
            ++next;
        } else {
            uintptr_t got = 0;
            const bool ok = queue.Dequeue(&got);
            // A dequeue must succeed exactly when the model holds something, and then return the
            // model's front, which checks first-in-first-out order across the queue's push and pop
            // lists.
            ASSERT_EQ(ok, !model.empty());
            if (ok) {
                ASSERT_EQ(got, model.front());
                model.pop_front();
            }
        }
    }
    // Destroying the queue with items left frees its nodes only (checked by the
    // sanitizer build's leak check).
}

// An empty dequeue must leave *out as it was, and a null pointer is an ordinary item, distinct
// from the queue being empty.
TEST(LockFreeQueue, EmptyDequeueLeavesTheItemUntouched) {
    TLockFreeQueue<int*> queue;
    int value = 0;
    int* out = &value;
    EXPECT_FALSE(queue.Dequeue(&out));
    EXPECT_EQ(out, &value);
    queue.Enqueue(nullptr);
    EXPECT_TRUE(queue.Dequeue(&out));
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(queue.Dequeue(&out));
}

// The chain a→b→c is linked newest first, so after item 1 it leaves as 12, 11, 10, and then item 2
// follows; the queue owns the three nodes afterwards, so the test does not delete them.
TEST(LockFreeQueue, ChainLeavesFromItsLastNodeToItsFirst) {
    TLockFreeQueue<uintptr_t> queue;
    queue.Enqueue(1);
    using TNode = TLockFreeQueue<uintptr_t>::TNode;
    TNode* a = new TNode();
    TNode* b = new TNode();
    TNode* c = new TNode();
    a->Item = reinterpret_cast<void*>(uintptr_t(10));
    b->Item = reinterpret_cast<void*>(uintptr_t(11));
    c->Item = reinterpret_cast<void*>(uintptr_t(12));
    a->Next = b;
    b->Next = c;
    queue.EnqueueNodes(a, c);
    queue.Enqueue(2);
    std::vector<uintptr_t> order;
    for (uintptr_t item; queue.Dequeue(&item);) {
        order.push_back(item);
    }
    EXPECT_EQ(order, (std::vector<uintptr_t>{1, 12, 11, 10, 2}));
}

TEST(LockFreeQueue, ManyProducersAndConsumersSeeEveryItemOnce) {
    constexpr int Producers = 8;
    constexpr int Consumers = 4;
    constexpr uintptr_t PerProducer = 40000;
    TLockFreeQueue<uintptr_t> queue;
    // One counter per item value; each must end at exactly 1.
    std::vector<std::atomic<ui8>> seen(Producers * PerProducer);
    std::atomic<bool> producing{true};
    std::atomic<size_t> taken{0};
    // Items of one producer leave in its order, whichever consumer takes them.
    std::vector<std::vector<uintptr_t>> lastPerConsumer(Consumers, std::vector<uintptr_t>(Producers, 0));
    std::atomic<bool> ordered{true};

    std::vector<std::thread> threads;
    for (int c = 0; c < Consumers; ++c) {
        threads.emplace_back([&, c] {
            for (;;) {
                uintptr_t item;
                if (queue.Dequeue(&item)) {
                    // Example with PerProducer 40000: item 40001 gives producer 40000 / 40000 = 1
                    // and index 0 + 1 = 1.
                    const uintptr_t producer = (item - 1) / PerProducer;
                    const uintptr_t index = (item - 1) % PerProducer + 1;
                    if (index <= lastPerConsumer[c][producer]) {
                        ordered = false;
                    }
                    lastPerConsumer[c][producer] = index;
                    seen[item - 1].fetch_add(1);
                    taken.fetch_add(1);
                } else if (!producing.load() && taken.load() == Producers * PerProducer) {
                    return;
                }
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p) {
        producers.emplace_back([&, p] {
            for (uintptr_t i = 1; i <= PerProducer; ++i) {
                queue.Enqueue(p * PerProducer + i);
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    // Set only after every producer has joined, so a consumer that sees false together with the
    // full count knows no item can still arrive.
    producing = false;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(ordered.load());
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i].load(), 1) << "item " << i + 1;
    }
    uintptr_t rest;
    EXPECT_FALSE(queue.Dequeue(&rest));
}

TEST(LockFreeQueue, DequeueAllTakesEverythingOldestFirst) {
    TLockFreeQueue<uintptr_t> queue;
    // The 99 already in out shows that DequeueAll appends, and that on an empty queue it returns 0
    // and leaves the vector unchanged.
    std::vector<uintptr_t> out = {99};
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.DequeueAll(&out), 0u);
    EXPECT_EQ(out, std::vector<uintptr_t>{99});
    for (uintptr_t i = 1; i <= 3; ++i) {
        queue.Enqueue(i);
    }
    EXPECT_FALSE(queue.IsEmpty());
    uintptr_t first = 0;
    ASSERT_TRUE(queue.Dequeue(&first));  // 2 and 3 now wait in the reversed list
    EXPECT_EQ(first, 1u);
    queue.Enqueue(4);
    queue.Enqueue(5);
    // DequeueAll must join the reversed list (2, 3) with the later pushes (4, 5) into one
    // oldest-first run appended after 99.
    EXPECT_EQ(queue.DequeueAll(&out), 4u);
    EXPECT_EQ(out, (std::vector<uintptr_t>{99, 2, 3, 4, 5}));
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_FALSE(queue.Dequeue(&first));
    // After a dequeue of everything, the queue must accept and return new items normally.
    queue.Enqueue(6);
    ASSERT_TRUE(queue.Dequeue(&first));
    EXPECT_EQ(first, 6u);
}

namespace {
    // Counts live instances through the shared atomic, so the test sees exactly when the queue
    // releases what it held.
    class TTracked: public TThrRefBase {
    public:
        explicit TTracked(std::atomic<int>* alive) : Alive_(alive) { ++*Alive_; }
        ~TTracked() override { --*Alive_; }

    private:
        std::atomic<int>* Alive_;
    };
}  // namespace

TEST(LockFreeQueue, HoldsCountedReferencesAndOwnedObjects) {
    std::atomic<int> alive{0};
    {
        TLockFreeQueue<TIntrusivePtr<TTracked>> queue;
        TIntrusivePtr<TTracked> kept = MakeIntrusive<TTracked>(&alive);
        // Enqueuing a copy gives the queue its own reference, so the count goes from 1 to 2.
        queue.Enqueue(kept);
        EXPECT_EQ(kept->RefCount(), 2);
        queue.Enqueue(MakeIntrusive<TTracked>(&alive));
        queue.Enqueue(MakeIntrusive<TTracked>(&alive));
        EXPECT_EQ(alive.load(), 3);
        TIntrusivePtr<TTracked> out;
        ASSERT_TRUE(queue.Dequeue(&out));
        EXPECT_EQ(out, kept);
        // Dequeue moves the queue's reference into out, so the count stays 2 until out is reset.
        EXPECT_EQ(kept->RefCount(), 2);
        out.Reset();
        EXPECT_EQ(kept->RefCount(), 1);
        TVector<TIntrusivePtr<TTracked>> all;
        EXPECT_EQ(queue.DequeueAll(&all), 2u);
        EXPECT_EQ(all[0]->RefCount(), 1);
        all.clear();
        // Only kept is alive now: the two items taken by DequeueAll were last referenced by the
        // vector.
        EXPECT_EQ(alive.load(), 1);
        // Destroyed with references inside: they are dropped.
        queue.Enqueue(MakeIntrusive<TTracked>(&alive));
        queue.Enqueue(MakeIntrusive<TTracked>(&alive));
        EXPECT_TRUE(queue.Dequeue(&out));  // one in the reversed list, one pushed after
        queue.Enqueue(MakeIntrusive<TTracked>(&alive));
        // Now kept and two queued items are alive, 3 in all; reaching 0 below shows that the
        // destructor dropped both queued references.
        out.Reset();
    }
    EXPECT_EQ(alive.load(), 0);
    {
        TLockFreeQueue<THolder<TTracked>> queue;
        queue.Enqueue(MakeHolder<TTracked>(&alive));
        queue.Enqueue(MakeHolder<TTracked>(&alive));
        THolder<TTracked> out;
        ASSERT_TRUE(queue.Dequeue(&out));
        queue.Enqueue(MakeHolder<TTracked>(&alive));
        // Three alive: one in out and two queued; leaving the scope destroys out, and the queue's
        // destructor deletes the two it owns.
        EXPECT_EQ(alive.load(), 3);
    }
    EXPECT_EQ(alive.load(), 0);
}

TEST(CountedLockFreeQueue, CountsEveryItemWhileProducersRaceADrainingConsumer) {
    TCountedLockFreeQueue<uintptr_t> queue;
    queue.Enqueue(1);
    queue.Enqueue(2);
    // Count follows each operation: 2 after two enqueues, then 1 after a dequeue, then 0 after
    // DequeueAll takes the last item.
    EXPECT_EQ(queue.Count(), 2u);
    uintptr_t item = 0;
    ASSERT_TRUE(queue.Dequeue(&item));
    EXPECT_EQ(queue.Count(), 1u);
    TVector<uintptr_t> drained;
    EXPECT_EQ(queue.DequeueAll(&drained), 1u);
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_TRUE(queue.IsEmpty());

    // Producers race consumers that alternate single dequeues and dequeues
    // of everything: each item leaves once, each producer's in its order.
    constexpr int Producers = 4;
    constexpr int Consumers = 3;
    constexpr uintptr_t PerProducer = 20000;
    std::vector<std::atomic<ui8>> seen(Producers * PerProducer);
    std::atomic<size_t> taken{0};
    std::atomic<bool> ordered{true};
    std::vector<std::thread> threads;
    for (int c = 0; c < Consumers; ++c) {
        threads.emplace_back([&, c] {
            std::vector<uintptr_t> last(Producers, 0);
            TVector<uintptr_t> batch;
            // Each consumer starts its alternation at its own index, odd rounds taking everything,
            // so at any moment some consumers drain the whole queue while others take single
            // items; the loop ends once all 80000 items are counted.
            for (int round = c; taken.load() < Producers * PerProducer; ++round) {
                batch.clear();
                uintptr_t got = 0;
                if (round % 2) {
                    queue.DequeueAll(&batch);
                } else if (queue.Dequeue(&got)) {
                    batch.push_back(got);
                }
                for (uintptr_t value : batch) {
                    const uintptr_t producer = (value - 1) / PerProducer;
                    // One producer's values rise with their position, so comparing raw values per
                    // producer is enough here.
                    if (value <= last[producer]) {
                        ordered = false;
                    }
                    last[producer] = value;
                    seen[value - 1].fetch_add(1);
                }
                taken.fetch_add(batch.size());
            }
        });
    }
    for (int p = 0; p < Producers; ++p) {
        threads.emplace_back([&, p] {
            for (uintptr_t i = 1; i <= PerProducer; ++i) {
                queue.Enqueue(p * PerProducer + i);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(ordered.load());
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i].load(), 1) << "item " << i + 1;
    }
    // Count ends at 0: every decrement matched an earlier increment.
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_TRUE(queue.IsEmpty());
}
