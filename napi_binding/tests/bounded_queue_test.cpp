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
    EXPECT_TRUE(q.push(1, 1));
    EXPECT_FALSE(q.push(2, 1));
    EXPECT_FALSE(q.push(3, 1));
    auto batch = q.take();
    EXPECT_EQ(values(batch), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(batch.dropped, 0u);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.bytes(), 0u);
    EXPECT_TRUE(q.push(4, 1));  // the consumer took everything: the next push wakes it again
}

TEST(BoundedQueue, DropsOldestBeyondItemLimitAndCountsThem) {
    BoundedQueue<int> q({.max_items = 3, .max_bytes = 1000});
    for (int i = 1; i <= 7; ++i) q.push(i, 1);
    auto batch = q.take();
    EXPECT_EQ(values(batch), (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(batch.dropped, 4u);
    q.push(8, 1);
    EXPECT_EQ(q.take().dropped, 0u);  // counted once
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
    EXPECT_EQ(batch.dropped, 3u);
}

TEST(BoundedQueue, PutBackGoesFirstAndWakesOnce) {
    BoundedQueue<int> q({.max_items = 10, .max_bytes = 1000});
    q.push(1, 1);
    q.push(2, 1);
    auto batch = q.take();
    EXPECT_TRUE(q.push(3, 1));                         // raised while the first batch is delivered
    EXPECT_FALSE(q.put_back(std::move(batch.items)));  // a wake-up is already on its way
    EXPECT_EQ(values(q.take()), (std::vector<int>{1, 2, 3}));

    q.push(5, 1);
    auto second = q.take();
    EXPECT_TRUE(q.put_back(std::move(second.items)));  // nothing else pending: wake again
    EXPECT_FALSE(q.put_back({}));
}

TEST(BoundedQueue, PutBackRespectsTheLimits) {
    BoundedQueue<int> q({.max_items = 3, .max_bytes = 1000});
    q.push(1, 1);
    q.push(2, 1);
    auto batch = q.take();
    q.push(3, 1);
    q.push(4, 1);
    q.put_back(std::move(batch.items));
    auto all = q.take();
    EXPECT_EQ(values(all), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(all.dropped, 1u);
}

}  // namespace
}  // namespace sonorix::support
