#include "bounded_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace sonorix::support {
namespace {

std::vector<int> values(const BoundedQueue<int>::Batch& batch) {
    std::vector<int> out;
    for (const auto& [value, bytes] : batch.items) out.push_back(value);
    return out;
}

TEST(BoundedQueue, OneWakeUpPerBurst) {
    BoundedQueue<int> q({.max_items = 10, .max_bytes = 1000});
    EXPECT_TRUE(q.idle());
    EXPECT_TRUE(q.push(1, 1));
    EXPECT_FALSE(q.push(2, 1));
    EXPECT_FALSE(q.push(3, 1));
    auto batch = q.take();
    EXPECT_EQ(values(batch), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(batch.dropped.count, 0u);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.bytes(), 0u);
    EXPECT_FALSE(q.idle());
    EXPECT_FALSE(q.end_batch().more_items);
    EXPECT_TRUE(q.idle());
    EXPECT_TRUE(q.push(4, 1));  // the consumer ended with nothing left: the next push wakes it
}

TEST(BoundedQueue, NoWakeUpIsAskedForWhileABatchIsDelivered) {
    BoundedQueue<int> q({.max_items = 10, .max_bytes = 1000});
    q.push(1, 1);
    auto batch = q.take();
    // Raised while the batch is delivered: the consumer wakes itself for these when it ends.
    EXPECT_FALSE(q.push(2, 1));
    EXPECT_FALSE(q.push(3, 1));
    EXPECT_TRUE(q.end_batch().more_items);
    EXPECT_EQ(values(q.take()), (std::vector<int>{2, 3}));
    EXPECT_FALSE(q.end_batch().more_items);
    EXPECT_TRUE(q.push(4, 1));
}

TEST(BoundedQueue, DropsOldestBeyondItemLimitAndCountsThem) {
    BoundedQueue<int> q({.max_items = 3, .max_bytes = 1000});
    for (int i = 1; i <= 7; ++i) q.push(i, 1);
    auto batch = q.take();
    EXPECT_EQ(values(batch), (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(batch.dropped.count, 4u);
    EXPECT_FALSE(batch.dropped.more);
    EXPECT_EQ(q.end_batch().dropped.count, 0u);  // counted once
    q.push(8, 1);
    EXPECT_EQ(q.take().dropped.count, 0u);
}

TEST(BoundedQueue, DropsOldestBeyondByteLimitButKeepsTheNewest) {
    BoundedQueue<int> q({.max_items = 100, .max_bytes = 10});
    q.push(1, 4);
    q.push(2, 4);
    q.push(3, 4);  // 12 bytes: the first goes
    EXPECT_EQ(q.bytes(), 8u);
    q.push(4, 50);  // larger than the whole bound: everything older goes, it stays
    EXPECT_EQ(q.size(), 1u);
    auto batch = q.take();
    EXPECT_EQ(values(batch), (std::vector<int>{4}));
    EXPECT_EQ(batch.dropped.count, 3u);
}

// A consumer that stays behind hears of the drops when they begin and, counted together, when it
// has caught up: not once per batch.
TEST(BoundedQueue, DropsWhileBehindAreReportedWhenTheConsumerCatchesUp) {
    BoundedQueue<int> q({.max_items = 2, .max_bytes = 1000});
    for (int i = 1; i <= 3; ++i) q.push(i, 1);
    auto first = q.take();
    EXPECT_EQ(first.dropped.count, 1u);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) q.push(10 * round + i, 1);  // one more than the bound each time
        const auto end = q.end_batch();
        EXPECT_TRUE(end.more_items);
        EXPECT_EQ(end.dropped.count, 0u);
        EXPECT_EQ(q.take().dropped.count, 0u) << "reported again while still behind";
    }
    const auto caught_up = q.end_batch();
    EXPECT_FALSE(caught_up.more_items);
    EXPECT_EQ(caught_up.dropped.count, 3u);
    EXPECT_TRUE(caught_up.dropped.more);

    // A new stretch of falling behind is reported afresh.
    for (int i = 1; i <= 4; ++i) q.push(i, 1);
    auto again = q.take();
    EXPECT_EQ(again.dropped.count, 2u);
    EXPECT_FALSE(again.dropped.more);
    const auto end = q.end_batch();
    EXPECT_EQ(end.dropped.count, 0u);
    EXPECT_TRUE(end.dropped.more);
}

TEST(BoundedQueue, PutBackGoesFirst) {
    BoundedQueue<int> q({.max_items = 10, .max_bytes = 1000});
    q.push(1, 1);
    q.push(2, 1);
    auto batch = q.take();
    EXPECT_FALSE(q.push(3, 1));  // raised while the first batch is delivered
    q.put_back(std::move(batch.items));
    EXPECT_TRUE(q.end_batch().more_items);
    EXPECT_EQ(values(q.take()), (std::vector<int>{1, 2, 3}));

    q.put_back({});
    EXPECT_FALSE(q.end_batch().more_items);
}

TEST(BoundedQueue, PutBackRespectsTheLimits) {
    BoundedQueue<int> q({.max_items = 3, .max_bytes = 1000});
    q.push(1, 1);
    q.push(2, 1);
    auto batch = q.take();
    q.push(3, 1);
    q.push(4, 1);
    q.put_back(std::move(batch.items));
    q.end_batch();
    auto all = q.take();
    EXPECT_EQ(values(all), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(all.dropped.count, 1u);
}

// Items taken out because nobody wants them any more are not drops: nothing is reported, the rest
// keep their order, and the wake-up and the consumer's being behind stay as they were.
TEST(BoundedQueue, RemoveIfTakesOutOnlyWhatIsUnwanted) {
    BoundedQueue<int> q({.max_items = 4, .max_bytes = 1000});
    for (int i = 1; i <= 6; ++i) q.push(i, i);  // 1 and 2 dropped for room
    auto batch = q.take();
    EXPECT_EQ(batch.dropped.count, 2u);
    q.push(7, 7);             // raised while the batch is delivered
    batch.items.pop_front();  // 3 delivered
    q.put_back(std::move(batch.items));
    const auto odd = [](int v) { return v % 2 == 1; };
    EXPECT_EQ(q.remove_if(odd), 2u);  // 5, put back, and 7
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.bytes(), 4u + 6u);
    EXPECT_EQ(q.remove_if(odd), 0u);
    EXPECT_FALSE(q.push(8, 8)) << "a wake-up is still outstanding";
    EXPECT_TRUE(q.end_batch().more_items);
    auto rest = q.take();
    EXPECT_EQ(values(rest), (std::vector<int>{4, 6, 8}));
    EXPECT_EQ(rest.dropped.count, 0u);
    const auto end = q.end_batch();
    EXPECT_FALSE(end.more_items);
    EXPECT_EQ(end.dropped.count, 0u);
    EXPECT_TRUE(end.dropped.more);  // the stretch of falling behind ends here, as before
    EXPECT_TRUE(q.idle());

    // Emptied by removal, the queue still ends the outstanding batch like any other.
    q.push(9, 9);
    EXPECT_EQ(q.remove_if(odd), 1u);
    EXPECT_EQ(q.bytes(), 0u);
    EXPECT_FALSE(q.idle());
    EXPECT_FALSE(q.end_batch().more_items);
    EXPECT_TRUE(q.idle());
}

}  // namespace
}  // namespace sonorix::support
